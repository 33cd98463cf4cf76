// The window's palette: colour texts of "#" and six lower-case hexadecimal digits, used by the theme
// and by the window for its plain Tk widgets.
#pragma once

#include <string_view>

namespace ambersheen {

inline constexpr std::string_view BG = "#0c1423";      // window background
inline constexpr std::string_view SIDE = "#101c2e";    // sidebar
inline constexpr std::string_view CARD = "#142237";    // cards, buttons, lists, selected tab
inline constexpr std::string_view LINE = "#29415e";    // borders
inline constexpr std::string_view TEXT = "#ecf5ff";    // normal text
inline constexpr std::string_view MUTED = "#a1b4c9";   // secondary text
inline constexpr std::string_view ACCENT = "#3698ff";  // selected navigation entry, checked boxes
// Selected list rows and selected text, with SELECTED_TEXT on it.
inline constexpr std::string_view SELECTION = "#164e7b";
inline constexpr std::string_view SELECTED_TEXT = "#ffffff";

}  // namespace ambersheen

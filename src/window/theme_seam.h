// Stand-in for the window theme (ambersheen) until that module joins the build: the palette, the
// font families and plain versions of apply_theme, navigation_icon, the header and the title bar.
// SEAM: replace every use by ambersheen's names when src/window/services provides them.
#pragma once

#include <string_view>
#include <vector>

#include "window/tk/tk.h"

namespace gui::theme {

inline constexpr const char* BG = "#0c1423";
inline constexpr const char* SIDE = "#101c2e";
inline constexpr const char* CARD = "#142237";
inline constexpr const char* LINE = "#29415e";
inline constexpr const char* TEXT = "#ecf5ff";
inline constexpr const char* MUTED = "#a1b4c9";
inline constexpr const char* ACCENT = "#3698ff";

// A Tk font description in the window's family: {family size} or {family size bold}.
tk::Word font(int size, bool bold = false);
tk::Word mono_font(int size);

// The named styles the window uses, flat (no picture elements); returns the pictures it made.
std::vector<tk::Photo> apply_theme(tk::Interp& interp);
// A 24 × 24 rounded square in `color`.
tk::Photo navigation_icon(tk::Interp& interp, int kind, std::string_view color);
// The header banner on `canvas`; nothing yet.
void schedule_header(tk::Interp& interp, const std::string& canvas);
// Windows title-bar colours; nothing elsewhere.
void style_title_bar(tk::Interp& interp, const std::string& window);

}  // namespace gui::theme

// The window's font families, chosen in one place. On Windows they are "Segoe UI" and "Consolas";
// elsewhere those faces do not exist and Tk's substitute is a wide face that clips the sidebar's
// fixed-width texts, so installed families of about the same width stand in for them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ambersheen {

// The family of every window text except the Activity log.
std::string_view ui_font_family();
// The fixed-pitch family of the Activity log.
std::string_view mono_font_family();

enum class Weight { Normal, Bold };

// A Tk font description as its list words: {family, size} or {family, size, "bold"}.
std::vector<std::string> ui_font(int size, Weight weight = Weight::Normal);
std::vector<std::string> mono_font(int size);

// Tk's own named fonts (TkDefaultFont, TkTextFont, ...), which the widgets and dialogs the window does
// not give a font of its own use: the entry, the combo boxes and their lists, the message boxes and
// the folder chooser. Each takes the family of its kind here and keeps Tk's size and weight.
struct NamedFont {
  std::string_view name;
  std::string_view family;
};
const std::vector<NamedFont>& named_fonts();

}  // namespace ambersheen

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

}  // namespace ambersheen

// The default destination folder: the person's pictures folder joined with "Varnelo".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace gui {

// The pictures folder that an XDG user-dirs.dirs text names (XDG_PICTURES_DIR, "$HOME/..." or
// absolute), else home / "Pictures".
std::filesystem::path pictures_folder(const std::filesystem::path& home, const std::optional<std::string>& user_dirs);
// pictures_folder for this user (HOME, XDG_CONFIG_HOME) / "Varnelo".
std::filesystem::path default_destination();

}  // namespace gui

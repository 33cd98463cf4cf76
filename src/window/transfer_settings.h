// The transfer options as one frozen TransferSettings, checked before a run starts. Pure: the window
// reads its controls into SettingsInputs, so the checks (and both platforms' path rules) are tested
// without Tk.
#pragma once

#include <string>
#include <string_view>

#include "core/records.h"

namespace gui {

enum class PathRules { posix, windows };

// The rules of the system this program was built for.
constexpr PathRules native_path_rules() {
#ifdef _WIN32
  return PathRules::windows;
#else
  return PathRules::posix;
#endif
}

// Whether `text` is an absolute path: on Windows a drive or a share and a root (C:\Photos,
// \\server\share\Photos; not C:Photos, \Photos, Photos); elsewhere a leading slash.
bool is_absolute_destination(std::string_view text, PathRules rules);

// "Choose an absolute destination, such as <an absolute folder of that system>."
std::string absolute_destination_message(PathRules rules);

// What the window's controls and its last scan hold.
struct SettingsInputs {
  std::string dest;
  std::string workers;
  bool flatten = false;
  bool convert_heic = false;
  bool report = false;
  core::DeviceInfo device;
};

// The settings of a run. Throws core::ValueError with the sentence to show under "Check transfer
// options" for the first unusable option: destination empty or not absolute, Connections not a whole
// number or outside 1 to 8, no device identifier.
core::TransferSettings settings_snapshot(const SettingsInputs& in, PathRules rules = native_path_rules());

}  // namespace gui

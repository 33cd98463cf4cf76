// The depth-first walk of the device's "/DCIM" over the AFC service. It trusts nothing the device
// returns: every listing and every file's information is validated, and any doubt ends the scan with a
// core::ScanError carrying a complete sentence, never a partial or wrong file list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/device_api.h"
#include "core/event.h"
#include "core/value.h"

namespace rollsift {

// A folder's entry names without "." and "..", sorted by code point (byte order of UTF-8). Refuses a
// reply that is no list, a name that is no valid UTF-8 text, is empty or holds "/", "\" or NUL, and a
// repeated name. Throws core::ScanError "Could not read <path>. Keep the iPhone unlocked and connected,
// then scan again. Details: <reason>" with the cause attached. Every <path> in this module's errors is the
// phone's path as core::display_path shows it.
std::vector<std::string> afc_listdir(core::AfcConnection& service, const std::string& path);

// The path's file information, unchanged: a mapping with a non-empty "st_ifmt". Throws core::ScanError
// "Could not inspect <path>. Keep the iPhone connected and scan again. Details: <reason>".
core::Value afc_stat(core::AfcConnection& service, const std::string& path);

// One regular media file of the walk.
struct WalkItem {
  std::string path;
  int64_t size = 0;
  core::Value stat;  // the file information as the service returned it
};

// A lazy depth-first walk: a folder's media files in ascending name order, then its sub-folders in
// descending name order, each walked completely before the next. Folders are walked whatever their
// names, links are never followed, other non-media entries are skipped. Creating the walk makes no
// request. The stop event is tested before every listing and every information request. Not
// thread-safe; the service must outlive it.
class DcimWalk {
 public:
  explicit DcimWalk(core::AfcConnection& service, std::string root = "/DCIM", core::EventPtr cancel_event = nullptr);

  // The next media file, or nothing at the end. Throws core::ScanError (listing, inspection, "Unexpected
  // file type for ...", "Invalid file size for ...") or core::ScanCancelled; the walk is over after a throw.
  std::optional<WalkItem> next();

 private:
  core::AfcConnection& service_;
  core::EventPtr cancel_event_;
  std::vector<std::string> stack_;    // folders still to list
  std::string folder_;                // the folder being inspected, without trailing "/"
  std::vector<std::string> names_;    // its sorted names
  size_t position_ = 0;               // next name to inspect
};

}  // namespace rollsift

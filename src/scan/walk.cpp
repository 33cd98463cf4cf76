/*
 * Turns device listings and file information into a stream of media files, one for each call.
 * Instead of recursing, the walk keeps a stack of folders still to list, plus the current folder's
 * names and a position in them, so a call resumes where the previous one stopped. A new folder is
 * listed once the current names are used up. The two request helpers check the replies and wrap
 * failures in a sentence for the user, and the walk relies on their checks.
 */
#include "scan/walk.h"

#include <algorithm>
#include <exception>

#include "core/afc_stat.h"
#include "core/errors.h"
#include "core/text.h"
#include "scan/media.h"
#include "scan/session.h"

namespace rollsift {
namespace {

// A reason the walk gives itself; the message of the wrapping ScanError carries it after "Details: ".
class Refusal : public core::RuntimeError {
 public:
  using core::RuntimeError::RuntimeError;
};

bool unsafe_name(const std::string& name) {
  // The length 3 is needed to include the NUL: taken as a plain C string, the set would end after
  // the two slashes. A separator inside a name would make the joined path point to another place.
  return name.empty() || name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos ||
         !core::is_valid_utf8(name);
}

// Whether a file-information entry holds something: none, false, zero and empty values hold nothing.
bool truthy(const core::Value& v) {
  switch (v.kind()) {
    case core::Value::Kind::None: return false;
    case core::Value::Kind::Bool: return v.as_bool();
    case core::Value::Kind::Int: return v.as_int() != 0;
    case core::Value::Kind::UInt: return v.as_uint() != 0;
    case core::Value::Kind::Double: return v.as_double() != 0.0;
    case core::Value::Kind::Text: return !v.as_text().empty();
    case core::Value::Kind::Bytes: return !v.as_bytes().data.empty();
    case core::Value::Kind::List: return !v.as_list().empty();
    case core::Value::Kind::Map: return !v.as_map().empty();
    case core::Value::Kind::Date: return true;
  }
  return true;
}

// "/DCIM/" becomes "/DCIM", and "/" becomes an empty string, so that adding "/" and a name gives
// "/name" without a doubled slash.
std::string strip_trailing_slashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::vector<std::string> afc_listdir(core::AfcConnection& service, const std::string& path) {
  try {
    const core::Value listing = service.listdir(path);
    if (!listing.is_list()) throw Refusal("the phone returned an invalid directory listing");
    std::vector<std::string> names;
    for (const core::Value& entry : listing.as_list()) {
      // The dot entries are dropped before the checks; kept, ".." would lead the walk back up to
      // the parent folder.
      if (entry.is_text() && (entry.as_text() == "." || entry.as_text() == "..")) continue;
      if (!entry.is_text() || unsafe_name(entry.as_text()))
        throw Refusal("the phone returned an unsafe or invalid filename");
      names.push_back(entry.as_text());
    }
    // Sorted, a repeated name sits next to itself: found without hashing names the phone chose.
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end())
      throw Refusal("the phone returned duplicate directory entries");
    return names;
  } catch (...) {
    // Both the refusals thrown above and the service's own errors arrive here, so the caller sees
    // one type of error, with the path and the reason.
    const std::exception_ptr cause = std::current_exception();
    throw core::ScanError("Could not read " + core::display_path(path) +
                              ". Keep the iPhone unlocked and connected, then scan again. Details: " +
                              core::error_text(cause),
                          cause);
  }
}

core::Value afc_stat(core::AfcConnection& service, const std::string& path) {
  try {
    core::Value stat = service.stat(path);
    const core::Value* type = stat.get("st_ifmt");
    // A missing entry and an empty one are refused alike; the walk reads the entry later without a
    // null test of its own.
    if (type == nullptr || !truthy(*type)) throw Refusal("the phone returned invalid file details");
    return stat;
  } catch (...) {
    const std::exception_ptr cause = std::current_exception();
    throw core::ScanError("Could not inspect " + core::display_path(path) +
                              ". Keep the iPhone connected and scan again. Details: " + core::error_text(cause),
                          cause);
  }
}

// With no names and position 0, the first call finds the current folder used up and starts by
// listing the root.
DcimWalk::DcimWalk(core::AfcConnection& service, std::string root, core::EventPtr cancel_event)
    : service_(service), cancel_event_(std::move(cancel_event)), stack_{std::move(root)} {}

std::optional<WalkItem> DcimWalk::next() {
  for (;;) {
    if (position_ == names_.size()) {
      if (stack_.empty()) return std::nullopt;
      check_cancel(cancel_event_);
      std::string folder = std::move(stack_.back());
      stack_.pop_back();
      names_ = afc_listdir(service_, folder);
      position_ = 0;
      // The listing used the folder's path as given; the stripped form serves for joining names.
      // An empty folder needs no special case, since the next pass finds 0 equal to 0 and takes
      // another folder.
      folder_ = strip_trailing_slashes(std::move(folder));
      continue;
    }
    check_cancel(cancel_event_);
    const std::string& name = names_[position_++];
    std::string path = folder_ + "/" + name;
    core::Value stat = afc_stat(service_, path);
    const core::Value* type_value = stat.get("st_ifmt");
    // An entry that is not text becomes an empty type, which matches none of the types below and
    // so is refused for a media name.
    const std::string type = type_value->is_text() ? type_value->as_text() : std::string();
    if (type == "S_IFDIR") {
      // Pushed in ascending order and taken from the back: of "100" and "101", "101" is listed
      // first. Testing for a folder before the name lets a folder called "a.jpg" be walked too.
      stack_.push_back(std::move(path));
      continue;
    }
    // This comes before the strict type test, so an odd type under a non-media name is skipped and
    // does not end the scan.
    if (!is_media(name) || type == "S_IFLNK") continue;
    if (type != "S_IFREG")
      throw core::ScanError("Unexpected file type for " + core::display_path(path) +
                            ". Please reconnect the iPhone and scan again.");
    const std::optional<int64_t> size = core::stat_size(stat);
    if (!size) {
      throw core::ScanError("Invalid file size for " + core::display_path(path) +
                            ". Please scan again before transferring.");
    }
    return WalkItem{std::move(path), *size, std::move(stat)};
  }
}

}  // namespace rollsift

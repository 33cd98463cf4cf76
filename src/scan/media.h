// Which device files are photos or videos, how a year and month are found for a file, and the media
// filter that selects the files of a scan. Nothing here talks to the device: every decision is taken on
// names and on file information the walk has already fetched. All functions are pure and thread-safe;
// a MediaFilter never changes after construction, so it may be built on one thread and read on another.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.h"
#include "core/value.h"

namespace rollsift {

// Extensions, lower case with their dot. ".heif" is deliberately absent: the scanner never lists one.
inline constexpr std::array<std::string_view, 6> PHOTO_EXT = {".jpg", ".jpeg", ".heic", ".png", ".raw", ".dng"};
inline constexpr std::array<std::string_view, 6> VIDEO_EXT = {".mov", ".mp4", ".avi", ".hevc", ".m4v", ".3gp"};
// Both sets, sorted ascending.
inline constexpr std::array<std::string_view, PHOTO_EXT.size() + VIDEO_EXT.size()> MEDIA_EXT = [] {
  std::array<std::string_view, PHOTO_EXT.size() + VIDEO_EXT.size()> all{};
  std::copy(VIDEO_EXT.begin(), VIDEO_EXT.end(), std::copy(PHOTO_EXT.begin(), PHOTO_EXT.end(), all.begin()));
  std::sort(all.begin(), all.end());
  return all;
}();

// True when the lower-cased name ends with one of MEDIA_EXT (so ".jpg" alone is media).
bool is_media(std::string_view name);
// The name's extension, lower-cased, is in PHOTO_EXT / VIDEO_EXT. The extension is taken from the last
// component (after the last "/" or "\"): the text from its last dot, provided some character other than
// a dot stands before that dot; ".jpg" and "..mov" have none.
bool is_photo(std::string_view name);
bool is_video(std::string_view name);

// A known (year, month), or nothing.
struct YearMonth {
  int year = 0;
  int month = 0;
  bool operator==(const YearMonth&) const = default;
};

// The first real calendar date written in the name as YYYY[-_]?MM[-_]?DD with no decimal digit
// directly before or after it (the year starts with 1 or 2, the month with 0 or 1, the day with 0 to 3;
// every other position takes any Unicode decimal digit). A match that is no date (month 13, 30
// February) is skipped and the search goes on after it.
std::optional<YearMonth> guess_ym_from_name(std::string_view name);

// The local year and month of the file information's "st_mtime": an integer or real number of seconds,
// or of nanoseconds when it is at least 10^14; a date-time value as it stands (UTC fields). None for a
// missing stat or entry, text, booleans, values at most 0, non-finite values and times whose local year
// is outside 1..9999. Reads the process's time zone.
std::optional<YearMonth> file_date(const core::Value* stat);

// The media filter of one scan. Build it with make_filter, which validates; the constructor does not.
class MediaFilter {
 public:
  MediaFilter(std::optional<int> year, std::optional<int> month, std::string kind);

  const std::optional<int>& year() const { return year_; }
  const std::optional<int>& month() const { return month_; }
  // "all", "photos" or "videos".
  const std::string& kind() const { return kind_; }
  // A year or a month condition is set.
  bool has_date_filter() const { return has_date_filter_; }

  // Whether the file at the device path is selected: the kind test on its name, then (with a date
  // condition) the date from its name, else from stat's "st_mtime"; without stat only the name dates it.
  bool matches(std::string_view path, const core::Value* stat = nullptr) const;
  bool operator()(std::string_view path) const { return matches(path); }

 private:
  std::optional<int> year_;
  std::optional<int> month_;
  std::string kind_;
  bool has_date_filter_;
};

// A validated filter. year: none or an integer (not a boolean) from 1 to 9999; month: none or an integer
// from 1 to 12; kind: none or text, empty meaning "all", compared lower-cased with "all", "photos",
// "videos". Checks run in that order; the first failure throws core::ValueError with
// "Choose a valid four-digit year.", "Choose a month between 1 and 12." or
// "Media type must be all, photos, or videos.".
MediaFilter make_filter(const core::Value& year, const core::Value& month, const core::Value& kind);

using core::file_name_of;

}  // namespace rollsift

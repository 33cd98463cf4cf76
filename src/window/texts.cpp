// Sizes, percentages, time left and the status lines.
#include "window/texts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/text.h"
#include "scan/media.h"

namespace utils {

std::string human_size(double bytes) {
  if (std::isnan(bytes) || std::isinf(bytes)) return "\xe2\x80\x94";
  std::string sign = bytes < 0 ? "-" : "";
  double value = std::fabs(bytes);
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char text[64];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%s%.0f %s", sign.c_str(), std::floor(value), kUnits[unit]);
  } else {
    std::snprintf(text, sizeof text, "%s%.1f %s", sign.c_str(), value, kUnits[unit]);
  }
  return text;
}

}  // namespace utils

namespace gui {

double progress_value(double percent) {
  if (std::isnan(percent) || percent >= 100.0) return 100.0;
  if (percent < 0.0) return 0.0;
  return percent;
}

std::string percent_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f%%", value);
  return text;
}

std::string remaining_text(const core::TransferStats& stats) {
  const double rate = stats.bytes_per_second;
  if (!(rate > 0) || stats.bytes_total <= stats.bytes_done) return "Calculating time remaining";
  double seconds = std::floor(static_cast<double>(stats.bytes_total - stats.bytes_done) / rate);
  // A tiny rate gives a figure far beyond any integer; converting that would be undefined, so the
  // figure is clamped first. A day's worth of years is plenty for a display.
  constexpr double kMaxSeconds = 1e15;
  if (!(seconds <= kMaxSeconds)) seconds = kMaxSeconds;
  const auto whole = static_cast<long long>(seconds);
  char text[64];
  std::snprintf(text, sizeof text, "About %lldm %02llds left", whole / 60, whole % 60);
  return text;
}

std::string stats_detail(const core::TransferStats& stats) {
  return core::group_thousands(stats.files_done) + " of " + core::group_thousands(stats.files_total) +
         " files saved  \xc2\xb7  " + utils::human_size(stats.bytes_per_second) + "/s  \xc2\xb7  " +
         remaining_text(stats);
}

std::string scan_progress_detail(const core::MediaCounts& totals) {
  return "Still scanning\xe2\x80\xa6 " + core::group_thousands(totals.photos) + " photos and " +
         core::group_thousands(totals.videos) + " videos found so far.";
}

std::string elide_middle_to_fit(std::string_view text, const std::function<bool(const std::string&)>& fits) {
  std::string whole(text);
  if (fits(whole)) return whole;
  const std::u32string points = core::decode_utf8(text);
  auto shortened = [&](size_t kept) {
    const size_t tail = (kept + 2) / 3;
    std::u32string out = points.substr(0, kept - tail);
    out += U'\u2026';
    out += points.substr(points.size() - tail);
    return core::encode_utf8(out);
  };
  // The longest kept count that fits, between 0 ("…" alone) and all but one.
  size_t low = 0;
  size_t high = points.empty() ? 0 : points.size() - 1;
  while (low < high) {
    const size_t middle = low + (high - low + 1) / 2;
    if (fits(shortened(middle)))
      low = middle;
    else
      high = middle - 1;
  }
  return shortened(low);
}

long long activity_trim(long long last_line, const std::vector<std::string_view>& messages, long long trim_at,
                        long long trim_lines) {
  long long trimmed = 0;
  for (std::string_view message : messages) {
    last_line += 1 + std::count(message.begin(), message.end(), '\n');
    if (last_line > trim_at) {
      last_line -= trim_lines;
      trimmed += trim_lines;
    }
  }
  return trimmed;
}

std::string thumbnail_glyph(std::string_view path) {
  // The extension is the file name from its last dot on, a leading dot included: a name that is only a
  // dot and a video extension (".mov") shows as a video, although the scan's extension rule
  // (rollsift::is_video) gives such a name no extension.
  const std::string_view name = core::file_name_of(path);
  const std::size_t dot = name.rfind('.');
  const std::string extension = dot == std::string_view::npos ? std::string() : core::ascii_lower(name.substr(dot));
  const auto& videos = rollsift::VIDEO_EXT;
  const bool video = std::find(videos.begin(), videos.end(), extension) != videos.end();
  return video ? "\xe2\x96\xb6" : "\xe2\x96\xa7";
}

}  // namespace gui

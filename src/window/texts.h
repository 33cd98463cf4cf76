// The window's figures as text: pure functions, tested without Tk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace utils {
// A short display text for a number of bytes ("0 B", "512 B", "1.5 KB", "3.2 GB"; base 1,024, one
// decimal from KB up). Never throws: negatives show with a minus sign, NaN and infinities as "—".
std::string human_size(double bytes);
}  // namespace utils

namespace gui {

// The progress bar's value for a reported percentage: below 0 gives 0, 100 or more and NaN give 100.
double progress_value(double percent);
// "43%": the value with no decimals.
std::string percent_text(double value);
// "About 2m 05s left", or "Calculating time remaining" without a rate or with nothing left.
std::string remaining_text(const core::TransferStats& stats);
// "1,234 of 5,678 files saved  ·  1.0 KB/s  ·  About 2m 05s left"
std::string stats_detail(const core::TransferStats& stats);
// "Still scanning… 12 photos and 3 videos found so far."
std::string scan_progress_detail(const core::MediaCounts& totals);
// "▶" when the path's extension, the file name from its last dot on in lower case, is one of the
// scan's video extensions (rollsift::VIDEO_EXT), "▧" for anything else.
std::string thumbnail_glyph(std::string_view path);
// `text` itself when `fits` accepts it; otherwise the longest shortening that `fits` accepts, made
// of whole code points: about two thirds of the kept ones from the start, "…", the last third from
// the end (so a file name keeps its number and extension). "…" alone when nothing longer fits.
std::string elide_middle_to_fit(std::string_view text, const std::function<bool(const std::string&)>& fits);

// The Activity text's trim rule for entries added together. One by one, each entry is a line (its
// message may hold more) added at the end, after which the text loses its first `trim_lines` lines
// whenever the number of its last line passes `trim_at`. Given that number before the batch
// (`last_line`) and the batch's messages, this is how many lines to delete from the top once the
// whole batch is in, so that the text ends up as adding the entries one by one would leave it.
long long activity_trim(long long last_line, const std::vector<std::string_view>& messages, long long trim_at,
                        long long trim_lines);

}  // namespace gui

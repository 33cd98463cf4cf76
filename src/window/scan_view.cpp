// The scan side's texts, figures and pictures, without Tk.
#include "window/scan_view.h"

#include <algorithm>
#include <cmath>

#include "core/errors.h"
#include "core/text.h"
#include "window/texts.h"

namespace gui {

namespace {

// Decimal gigabytes, as in 1e9 bytes and not 2^30, so 64,000,000,000 bytes count as 64.
std::string gigabytes(std::int64_t bytes) { return core::fixed(static_cast<double>(bytes) / 1e9, 1); }

}  // namespace

// Each text is compared whole with the option's exact wording, so a changed option label must be
// changed here too. A Year or Month left at its "All" text keeps its default value. on_scan calls
// this before it touches the window, so a throw here leaves the shown result in place.
FilterArguments filter_arguments(const std::string& include, const std::string& year, const std::string& month) {
  FilterArguments args;
  if (include == "All media") {
    args.kind = "all";
  } else if (include == "Photos") {
    args.kind = "photos";
  } else if (include == "Videos") {
    args.kind = "videos";
  } else {
    throw core::ValueError("Media type must be all, photos, or videos.");
  }
  if (year != "All years") {
    std::optional<long long> n = core::parse_whole_number(year);
    if (!n) throw core::ValueError("Choose a valid four-digit year.");
    args.year = *n;
  }
  if (month != "All months") {
    std::optional<long long> n = core::parse_whole_number(month);
    if (!n) throw core::ValueError("Choose a month between 1 and 12.");
    args.month = *n;
  }
  return args;
}

std::string connected_line(const core::DeviceInfo& info) {
  // Any other connection type, an empty one included, reads as USB.
  const char* link = info.ConnectionType == "Network" ? "Wi-Fi" : "USB";
  // The first 18 code points with no mark of the cut; whatever they hold stays on the one line.
  const std::string name = core::truncate_codepoints(info.Name, kDeviceNameLimit);
  return "\xe2\x97\x8f  " + core::display_text(name, kDeviceNameLimit) + " \xc2\xb7 " + link +
         " \xc2\xb7 Connected";
}

StorageView storage_view(const core::DeviceInfo& info) {
  // A scan without a storage mapping gets an empty one here, so the three lines below fall back to
  // the flat keys without a special case.
  const core::StorageInfo storage = info.storage.value_or(core::StorageInfo{});
  // The choice goes by presence, not by value: a mapping total of 0 still wins over a flat total
  // and leads to the "not reported" text.
  const std::optional<std::int64_t> total = storage.total ? storage.total : info.StorageTotalBytes;
  const std::optional<std::int64_t> used = storage.used ? storage.used : info.StorageUsedBytes;
  const std::optional<std::int64_t> avail = storage.avail ? storage.avail : info.StorageFreeBytes;

  StorageView view;
  // The zero test also guards the division below. The free figure is not needed for this branch;
  // it only adds a second line.
  if (total && *total != 0 && used) {
    const double share = static_cast<double>(*used) / static_cast<double>(*total);
    // Used can exceed total: 70 of 64 gives 1.09, which the bar takes as 1, while the text still
    // shows both figures as reported.
    view.fraction = std::isnan(share) ? 0.0 : std::clamp(share, 0.0, 1.0);
    view.text = gigabytes(*used) + " of " + gigabytes(*total) + " GB used";
    if (avail) view.text += "\n" + gigabytes(*avail) + " GB free";
  } else {
    view.text = "Storage not reported\nby this device";
  }
  view.detail = "iOS " + core::display_text(info.iOS, core::kShownVersionLimit);
  if (info.BatteryPercent) view.detail += "  \xc2\xb7  " + std::to_string(*info.BatteryPercent) + "% battery";
  return view;
}

// At width 200 and share 0.6, filled is 120: the bars are 0 to 50, 50 to 100 and 100 to 120, and
// the fourth is dropped because its right edge of 120 lies before its left edge of 150.
std::vector<StorageBar> storage_bars(int width, double fraction) {
  std::vector<StorageBar> bars;
  // Converting NaN to int is undefined, so it must leave before the cast below.
  if (std::isnan(fraction)) return bars;
  const int filled = static_cast<int>(width * fraction);
  for (int index = 0; index < 4; ++index) {
    // A bar's left edge uses the same formula as its neighbour's right edge, so rounding leaves no
    // gap or overlap: width 10 gives the edges 0, 2, 5, 7 and 10.
    const int left = static_cast<int>(index * width / 4.0);
    int right = static_cast<int>((index + 1) * width / 4.0);
    if (filled < right) right = filled;
    if (right > left) bars.push_back({left, right, kStorageColours[index]});
  }
  return bars;
}

PreviewRow preview_row(const core::MediaEntry& entry) {
  const std::string& path = entry.path;
  const std::size_t slash = path.rfind('/');
  PreviewRow row;
  row.name = slash == std::string::npos ? path : path.substr(slash + 1);
  row.folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
  // The prefix is six characters long. It is taken off the raw path, before display_path makes the
  // text for the screen.
  if (core::starts_with(row.folder, "/DCIM/")) row.folder.erase(0, 6);
  row.name = core::display_path(row.name);
  row.folder = core::display_path(row.folder);
  row.size = utils::human_size(static_cast<double>(entry.size));
  return row;
}

// Exactly 1,500 files still get the short form. The number in the longer text is written out by
// hand and must follow kPreviewRowLimit.
std::string preview_caption(std::size_t count) {
  return core::group_thousands(static_cast<std::int64_t>(count)) + " files ready" +
         (count <= kPreviewRowLimit ? "  \xc2\xb7  Originals stay on your device."
                                    : "  \xc2\xb7  Showing the first 1,500; all files will transfer.");
}

PictureSize thumbnail_bounds(int label_width, int label_height) {
  // A label of 180 × 100 gives 166 × 96. Tk reports a size of 1 before a widget is laid out, and
  // the lower limit turns that into 24 rather than a negative number.
  return {std::clamp(label_width - 8, 24, 166), std::clamp(label_height - 4, 24, 112)};
}

PictureSize fit_within(int width, int height, PictureSize bounds) {
  if (width <= bounds.width && height <= bounds.height) return {width, height};
  // The tighter side sets the scale for both: 4000 × 3000 in 166 × 112 takes 112 / 3000 and
  // becomes 149 × 112. For a very long picture the short side can round to 0, which the clamps
  // lift to 1. They need bounds of at least 1.
  const double scale = std::min(static_cast<double>(bounds.width) / width, static_cast<double>(bounds.height) / height);
  const int w = std::clamp(static_cast<int>(std::lround(width * scale)), 1, bounds.width);
  const int h = std::clamp(static_cast<int>(std::lround(height * scale)), 1, bounds.height);
  return {w, h};
}

PreviewPixels shrink_pixels(const PreviewPixels& picture, PictureSize size) {
  if (size.width == picture.width && size.height == picture.height) return picture;
  PreviewPixels out;
  out.width = size.width;
  out.height = size.height;
  out.rgb.resize(static_cast<std::size_t>(size.width) * size.height * 3);
  for (int y = 0; y < size.height; ++y) {
    // Neighbouring bands share their edge, so each source row is counted once: 10 rows shrunk to 4
    // give 0–2, 2–5, 5–7 and 7–10, the end not included. The product is taken in long long so that
    // it cannot overflow an int.
    const int y0 = static_cast<int>(static_cast<long long>(y) * picture.height / size.height);
    // At least one source row per target row keeps the divisor n above zero; the columns do the
    // same.
    const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<long long>(y + 1) * picture.height / size.height));
    for (int x = 0; x < size.width; ++x) {
      const int x0 = static_cast<int>(static_cast<long long>(x) * picture.width / size.width);
      const int x1 = std::max(x0 + 1, static_cast<int>(static_cast<long long>(x + 1) * picture.width / size.width));
      unsigned long sum[3] = {0, 0, 0};
      for (int sy = y0; sy < y1; ++sy) {
        const std::uint8_t* row = picture.rgb.data() + (static_cast<std::size_t>(sy) * picture.width) * 3;
        for (int sx = x0; sx < x1; ++sx) {
          for (int c = 0; c < 3; ++c) sum[c] += row[sx * 3 + c];
        }
      }
      const unsigned long n = static_cast<unsigned long>(y1 - y0) * static_cast<unsigned long>(x1 - x0);
      std::uint8_t* dst = out.rgb.data() + (static_cast<std::size_t>(y) * size.width + x) * 3;
      // Adding half of n rounds to the nearest value: a sum of 7 over 4 pixels gives 2, where
      // plain division gives 1.
      for (int c = 0; c < 3; ++c) dst[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
    }
  }
  return out;
}

}  // namespace gui

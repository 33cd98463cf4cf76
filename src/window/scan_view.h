// What the scan side of the window shows, as pure functions of the scan's records: the filter's
// arguments from the option texts, the device line, the storage box and its bar, the Library rows and
// caption, and the fitting of the latest-saved picture. No Tk here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "core/value.h"
#include "window/event_channel.h"

namespace gui {

// ---- Filter -----------------------------------------------------------------------------------------

// The arguments of rollsift::make_filter for the Include, Year and Month texts: "All media", "Photos",
// "Videos" give "all", "photos", "videos"; "All years" and "All months" give none; any other Year or
// Month text gives the whole number it spells. Throws core::ValueError for an Include text outside
// those three and for a Year or Month text that spells no whole number.
struct FilterArguments {
  core::Value year;
  core::Value month;
  core::Value kind;
};
FilterArguments filter_arguments(const std::string& include, const std::string& year, const std::string& month);

// ---- Device line ------------------------------------------------------------------------------------

inline constexpr std::size_t kDeviceNameLimit = 18;  // code points of the name the device line shows
inline constexpr const char* kConnectedColour = "#4ade80";
inline constexpr const char* kUnconfirmedColour = "#976014";

// "●  <first 18 code points of Name> · USB|Wi-Fi · Connected" ("Wi-Fi" for "Network"), the name as
// core::display_text shows it.
std::string connected_line(const core::DeviceInfo& info);

// ---- Storage box ------------------------------------------------------------------------------------

struct StorageView {
  double fraction = 0;  // used share, 0 to 1
  std::string text;     // storage_var
  std::string detail;   // device_detail_var
};
// The storage figures of a scan: the "storage" mapping wins figure by figure over the flat keys; a
// missing or zero total, or a missing used figure, shows "Storage not reported\nby this device". The
// detail is "iOS <version>" (core::display_text, cut to core::kShownVersionLimit) and the battery.
StorageView storage_view(const core::DeviceInfo& info);

inline constexpr const char* kStorageColours[4] = {"#30b98e", "#46a5e4", "#8980d6", "#d79f5b"};
struct StorageBar {
  int left = 0;
  int right = 0;
  std::string_view colour;  // one of kStorageColours
  bool operator==(const StorageBar&) const = default;
};
// The rectangles of the bar at `width` pixels for the used share: one per quarter the share reaches.
std::vector<StorageBar> storage_bars(int width, double fraction);

// ---- Library list -----------------------------------------------------------------------------------

inline constexpr std::size_t kPreviewRowLimit = 1500;
inline constexpr std::size_t kPreviewBatchRows = 100;
inline constexpr int kPreviewBatchDelayMs = 10;

struct PreviewRow {
  std::string name;
  std::string folder;
  std::string size;
};
// IMG_0001.HEIC, 100APPLE (one leading "/DCIM/" removed; "/DCIM" for a file directly in it), the size;
// name and folder as core::display_path shows them.
PreviewRow preview_row(const core::MediaEntry& entry);
// "1,501 files ready  ·  Showing the first 1,500; all files will transfer." and its short form.
std::string preview_caption(std::size_t count);

// ---- Latest-saved picture ---------------------------------------------------------------------------

struct PictureSize {
  int width = 0;
  int height = 0;
  bool operator==(const PictureSize&) const = default;
};
// The room for the picture in a label of the given size: (width − 8, height − 4), each at least 24 and
// at most 166 × 112.
PictureSize thumbnail_bounds(int label_width, int label_height);
// The size of a width × height picture shrunk to fit within bounds, aspect ratio kept; a picture that
// fits keeps its size (never enlarged). Each side is at least 1.
PictureSize fit_within(int width, int height, PictureSize bounds);
// `picture` at the given (smaller or equal) size, each target pixel the average of the source area it
// covers. The same size gives an exact copy.
PreviewPixels shrink_pixels(const PreviewPixels& picture, PictureSize size);

}  // namespace gui

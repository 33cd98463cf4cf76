// The scan side's texts, figures and picture fitting, without Tk.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/errors.h"
#include "scan/media.h"
#include "window/scan_view.h"
#include "window/texts.h"

namespace {

using gui::StorageBar;

// Runs both steps a choice goes through: `filter_arguments` turns the texts into values, and
// `make_filter` builds the filter from them. "All years" and "All months" become no value, and a
// year or a month alone is enough to make it a date filter.
TEST(FilterArguments, ChoicesBecomeTheFilterOfTheirTable) {
  struct Case {
    const char *include, *year, *month;
    std::optional<int> want_year, want_month;
    const char* want_kind;
    bool date_filter;
  };
  const Case cases[] = {
      {"All media", "All years", "All months", std::nullopt, std::nullopt, "all", false},
      {"Photos", "2023", "All months", 2023, std::nullopt, "photos", true},
      {"Videos", "All years", "03", std::nullopt, 3, "videos", true},
      {"All media", "2000", "12", 2000, 12, "all", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.include) + "/" + c.year + "/" + c.month);
    gui::FilterArguments args = gui::filter_arguments(c.include, c.year, c.month);
    rollsift::MediaFilter filter = rollsift::make_filter(args.year, args.month, args.kind);
    EXPECT_EQ(filter.year(), c.want_year);
    EXPECT_EQ(filter.month(), c.want_month);
    EXPECT_EQ(filter.kind(), c.want_kind);
    EXPECT_EQ(filter.has_date_filter(), c.date_filter);
  }
}

// Bad choices are refused at two stages. Text that is not a whole number, such as "twenty" or
// "3a", already fails in `filter_arguments`; a number that is merely out of range, such as month
// 13, passes it and fails in `make_filter`.
TEST(FilterArguments, TextsOutsideTheChoicesAreValueErrorsWithAUserSentence) {
  struct Case {
    const char *include, *year, *month, *message;
  };
  const Case cases[] = {
      {"Everything", "All years", "All months", "Media type must be all, photos, or videos."},
      {"Photos", "twenty", "All months", "Choose a valid four-digit year."},
      {"Photos", "", "All months", "Choose a valid four-digit year."},
      {"Photos", "All years", "3a", "Choose a month between 1 and 12."},
  };
  for (const Case& c : cases) {
    try {
      gui::filter_arguments(c.include, c.year, c.month);
      // Reached only when nothing was thrown. It records the failure without ending the test, so
      // the remaining rows still run.
      ADD_FAILURE() << c.include << "/" << c.year << "/" << c.month;
    } catch (const core::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A whole number outside the range is make_filter's to refuse, with the same sentences.
  struct Range {
    const char *year, *month, *message;
  };
  const Range ranges[] = {
      {"All years", "13", "Choose a month between 1 and 12."},
      {"All years", "-1", "Choose a month between 1 and 12."},
      {"12345678901", "All months", "Choose a valid four-digit year."},
  };
  for (const Range& r : ranges) {
    // Kept outside the `try`: a throw at this stage would fail the test, which pins down that
    // range errors belong to `make_filter`. Even 12345678901, too large for a 32-bit integer, has
    // to get through here.
    gui::FilterArguments args = gui::filter_arguments("Photos", r.year, r.month);
    try {
      rollsift::make_filter(args.year, args.month, args.kind);
      ADD_FAILURE() << r.year << "/" << r.month;
    } catch (const core::ValueError& e) {
      EXPECT_STREQ(e.what(), r.message);
    }
  }
}

// Appends whole pieces, so a character of several bytes is never split. A count of zero or less
// gives an empty string.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(DeviceLine, NameIsCutAtEighteenCodePointsAndTheLinkNamed) {
  struct Case {
    std::string name, connection, shown;
  };
  // The limit counts what is shown, after replacement. In the last row "Ph", the line feed's mark,
  // "one" and two replacement marks make 8 characters, which leaves room for 10 of the 20 x's.
  const Case cases[] = {
      {"Ada's iPhone", "USB", "Ada's iPhone \xc2\xb7 USB"},
      {"Ada's iPhone", "Network", "Ada's iPhone \xc2\xb7 Wi-Fi"},
      // 24 characters: the first 18 only, no mark.
      {"ABCDEFGHIJKLMNOPQRSTUVWX", "USB", "ABCDEFGHIJKLMNOPQR \xc2\xb7 USB"},
      // Two bytes each: 18 characters, not 18 bytes.
      {repeat("\xc3\xa9", 20), "USB", repeat("\xc3\xa9", 18) + " \xc2\xb7 USB"},
      // A line break, a direction override and a byte that is not UTF-8 are shown, never obeyed.
      {"Ph\none\xe2\x80\xae\xff" + repeat("x", 20), "USB",
       "Ph\xe2\x90\x8aone\xef\xbf\xbd\xef\xbf\xbd" + repeat("x", 10) + " \xc2\xb7 USB"},
  };
  for (const Case& c : cases) {
    core::DeviceInfo info;
    info.Name = c.name;
    info.ConnectionType = c.connection;
    // The rows hold only the middle of the line; the leading dot and the closing "Connected" are
    // the same for each of them and are added here.
    EXPECT_EQ(gui::connected_line(info), "\xe2\x97\x8f  " + c.shown + " \xc2\xb7 Connected");
  }
}

TEST(StorageView, FiguresTextsAndShare) {
  struct Case {
    const char* what;
    std::optional<core::StorageInfo> storage;
    // The same three figures as separate fields of the device info, used where `storage` does not
    // supply them.
    std::optional<int64_t> flat_total, flat_used, flat_free;
    double fraction;
    const char* text;
  };
  // The positional values are total, available and used, in that order; the expected texts below
  // depend on it. `no_avail` leaves out the second, and `over` reports more used than the total.
  core::StorageInfo full{128'000'000'000, 82'400'000'000, 45'600'000'000, {}, {}, {}};
  core::StorageInfo no_avail{128'000'000'000, {}, 45'600'000'000, {}, {}, {}};
  core::StorageInfo zero_total{0, 5, 5, {}, {}, {}};
  core::StorageInfo over{100'000'000'000, {}, 150'000'000'000, {}, {}, {}};
  // The share is used divided by total: 45.6 / 128 = 0.35625. In the "figure by figure" row the
  // flat total and used of 1 are ignored, but the flat free figure fills the gap and shows as 10.0
  // GB. With used above total the share stops at 1.0 while the text still shows the reported 150.0
  // of 100.0.
  const Case cases[] = {
      {"storage mapping", full, {}, {}, {}, 0.35625, "45.6 of 128.0 GB used\n82.4 GB free"},
      {"flat keys", {}, 128'000'000'000, 45'600'000'000, 82'400'000'000, 0.35625, "45.6 of 128.0 GB used\n82.4 GB free"},
      {"mapping wins figure by figure", no_avail, 1, 1, 10'000'000'000, 0.35625, "45.6 of 128.0 GB used\n10.0 GB free"},
      {"no available figure", no_avail, {}, {}, {}, 0.35625, "45.6 of 128.0 GB used"},
      {"nothing reported", {}, {}, {}, {}, 0.0, "Storage not reported\nby this device"},
      {"empty mapping", core::StorageInfo{}, {}, {}, {}, 0.0, "Storage not reported\nby this device"},
      {"total of zero", zero_total, {}, {}, {}, 0.0, "Storage not reported\nby this device"},
      {"used above total", over, {}, {}, {}, 1.0, "150.0 of 100.0 GB used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core::DeviceInfo info;
    info.storage = c.storage;
    info.StorageTotalBytes = c.flat_total;
    info.StorageUsedBytes = c.flat_used;
    info.StorageFreeBytes = c.flat_free;
    gui::StorageView view = gui::storage_view(info);
    // The share comes from a division, so it is compared with a tolerance of a few rounding steps.
    EXPECT_DOUBLE_EQ(view.fraction, c.fraction);
    EXPECT_EQ(view.text, c.text);
  }
}

TEST(StorageView, DetailLineHasTheVersionAndBatteryWhenKnown) {
  core::DeviceInfo info;
  info.iOS = "17.4.1";
  EXPECT_EQ(gui::storage_view(info).detail, "iOS 17.4.1");
  info.BatteryPercent = 87;
  EXPECT_EQ(gui::storage_view(info).detail, "iOS 17.4.1  \xc2\xb7  87% battery");
  info.iOS = "";
  info.BatteryPercent.reset();
  EXPECT_EQ(gui::storage_view(info).detail, "iOS ");
  // The device's text is cut to 32 code points and stays on its line.
  info.iOS = "17.4\r\n" + repeat("9", 100000);
  // The 32 code points include the ellipsis: 4 for "17.4", 2 marks for the carriage return and
  // line feed, 25 nines and the "…" itself.
  EXPECT_EQ(gui::storage_view(info).detail, "iOS 17.4\xe2\x90\x8d\xe2\x90\x8a" + repeat("9", 25) + "\xe2\x80\xa6");
}

TEST(StorageBars, QuartersUpToTheUsedShare) {
  struct Case {
    int width;
    double fraction;
    std::vector<StorageBar> bars;
  };
  // Bar edges are whole pixels, rounded down. At width 180 a quarter is 45, and 180 × 0.35625 =
  // 64.125 ends the second bar at 64. At width 181 the inner edges stay at 45, 90 and 135, and the
  // last bar takes the spare pixel. A used share that comes to less than one pixel, or is not a
  // number, draws nothing.
  const Case cases[] = {
      {180, 0.35625, {{0, 45, "#30b98e"}, {45, 64, "#46a5e4"}}},
      {180, 0.0, {}},
      {180, 1.0, {{0, 45, "#30b98e"}, {45, 90, "#46a5e4"}, {90, 135, "#8980d6"}, {135, 180, "#d79f5b"}}},
      {181, 1.0, {{0, 45, "#30b98e"}, {45, 90, "#46a5e4"}, {90, 135, "#8980d6"}, {135, 181, "#d79f5b"}}},
      {1, 0.5, {}},
      {180, std::numeric_limits<double>::quiet_NaN(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " " + std::to_string(c.fraction));
    EXPECT_EQ(gui::storage_bars(c.width, c.fraction), c.bars);
  }
}

TEST(PreviewRows, NameFolderAndSize) {
  struct Case {
    std::string path, name, folder;
  };
  // The folder is the path between "/DCIM/" and the file name, nested folders included; a file
  // directly in DCIM shows "/DCIM" instead. The last row's 1,025 characters are cut to 1,023 plus
  // the ellipsis, 1,024 in all.
  const Case cases[] = {
      {"/DCIM/100APPLE/IMG_0001.HEIC", "IMG_0001.HEIC", "100APPLE"},
      {"/DCIM/100APPLE/Edits/IMG_0002.JPG", "IMG_0002.JPG", "100APPLE/Edits"},
      {"/DCIM/IMG_0003.JPG", "IMG_0003.JPG", "/DCIM"},
      {"/DCIM/[exec rm]/{$x}.jpg", "{$x}.jpg", "[exec rm]"},
      // A row shows a name's line breaks, direction overrides and bytes that are not UTF-8, never obeys them.
      {"/DCIM/1\xe2\x80\xae" "00APPLE/a\n17:00:00  Saved.\r\xff\xe2\x80\xae" "gpj.JPG",
       "a\xe2\x90\x8a" "17:00:00  Saved.\xe2\x90\x8d\xef\xbf\xbd\xef\xbf\xbd" "gpj.JPG", "1\xef\xbf\xbd" "00APPLE"},
      {"/DCIM/100APPLE/" + std::string(1025, 'W'), std::string(1023, 'W') + "\xe2\x80\xa6", "100APPLE"},
  };
  for (const Case& c : cases) {
    gui::PreviewRow row = gui::preview_row({c.path, 2'345'678});
    // Cut to 100 bytes so that the very long row does not flood a failure message.
    SCOPED_TRACE(c.path.substr(0, 100));
    EXPECT_EQ(row.name, c.name);
    EXPECT_EQ(row.folder, c.folder);
    EXPECT_EQ(row.size, utils::human_size(2'345'678));
  }
}

// Tests both sides of the limit: 1,500 files are all listed, and one more switches the caption to
// the cut list while still giving the full count.
TEST(PreviewRows, CaptionSaysHowManyAndWhetherTheListIsCut) {
  EXPECT_EQ(gui::preview_caption(0), "0 files ready  \xc2\xb7  Originals stay on your device.");
  EXPECT_EQ(gui::preview_caption(1500), "1,500 files ready  \xc2\xb7  Originals stay on your device.");
  EXPECT_EQ(gui::preview_caption(1501),
            "1,501 files ready  \xc2\xb7  Showing the first 1,500; all files will transfer.");
}

TEST(ThumbnailFit, BoundsFromTheLabelAndNeverEnlarged) {
  // The bounds are the label's size less 8 across and 4 down, so 100x60 gives 92x56. They are held
  // between 24x24 and 166x112, so a label only one pixel in size still gets usable bounds.
  EXPECT_EQ(gui::thumbnail_bounds(1, 1), (gui::PictureSize{24, 24}));
  EXPECT_EQ(gui::thumbnail_bounds(100, 60), (gui::PictureSize{92, 56}));
  EXPECT_EQ(gui::thumbnail_bounds(500, 500), (gui::PictureSize{166, 112}));

  struct Case {
    int w, h;
    gui::PictureSize bounds, fitted;
  };
  // The tighter side sets the scale and the other is rounded to the nearest pixel: 112x166 in
  // 92x56 scales by 56/166, so the width 37.8 becomes 38. For 1000x1 the height would come to
  // 0.024 and is kept at 1, so no side vanishes.
  const Case cases[] = {
      {166, 112, {166, 112}, {166, 112}},
      {40, 30, {166, 112}, {40, 30}},     // small pictures keep their size
      {166, 112, {24, 24}, {24, 16}},
      {112, 166, {92, 56}, {38, 56}},
      {1000, 1, {24, 24}, {24, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(gui::fit_within(c.w, c.h, c.bounds), c.fitted) << c.w << "x" << c.h;
}

TEST(ThumbnailFit, ShrinkAveragesAndKeepsAnExactCopyAtTheSameSize) {
  gui::PreviewPixels picture{4, 2, {}};
  // Left half black, right half white.
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      // Three equal bytes per pixel, row by row, giving 4 × 2 × 3 = 24 bytes.
      for (int c = 0; c < 3; ++c) picture.rgb.push_back(x < 2 ? 0 : 255);
    }
  }
  gui::PreviewPixels same = gui::shrink_pixels(picture, {4, 2});
  EXPECT_EQ(same.rgb, picture.rgb);
  gui::PreviewPixels half = gui::shrink_pixels(picture, {2, 1});
  // Each target pixel covers a 2x2 block of a single colour, so averaging leaves pure black and
  // pure white.
  EXPECT_EQ(half.rgb, (std::vector<uint8_t>{0, 0, 0, 255, 255, 255}));
  gui::PreviewPixels one = gui::shrink_pixels(picture, {1, 1});
  // Four black and four white pixels average 127.5, which has to round up to 128.
  EXPECT_EQ(one.rgb, (std::vector<uint8_t>{128, 128, 128}));
}

}  // namespace

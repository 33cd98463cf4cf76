// The window's figures as text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "window/texts.h"

namespace {

TEST(Texts, ProgressClampsAndRounds) {
  struct Case {
    double in;
    double value;
    const char* text;
  };
  const Case cases[] = {
      {120, 100, "100%"}, {-5, 0, "0%"}, {42.6, 42.6, "43%"}, {std::nan(""), 100, "100%"}, {0, 0, "0%"},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(gui::progress_value(c.in), c.value) << c.in;
    EXPECT_EQ(gui::percent_text(gui::progress_value(c.in)), c.text) << c.in;
  }
}

TEST(Texts, StatsDetailWithEstimate) {
  core::TransferStats s{1234, 5678, 3.0, 1000, 126000, 1000.0};
  EXPECT_EQ(gui::stats_detail(s), "1,234 of 5,678 files saved  \xc2\xb7  1000 B/s  \xc2\xb7  About 2m 05s left");
  s.bytes_done = 0;
  s.bytes_total = 3725000;
  EXPECT_EQ(gui::remaining_text(s), "About 62m 05s left");
}

TEST(Texts, NoEstimateWithoutRateOrWork) {
  const core::TransferStats cases[] = {
      {1, 2, 0, 10, 100, 0.0},
      {1, 2, 0, 100, 100, 50.0},
      {1, 2, 0, 200, 100, 50.0},
      {1, 2, 0, 10, 100, -1.0},
      {1, 2, 0, 10, 100, std::nan("")},
  };
  for (const auto& s : cases) EXPECT_EQ(gui::remaining_text(s), "Calculating time remaining");
}

TEST(Texts, TinyRateDoesNotOverflowTheEstimate) {
  // (bytes left / 1e-300) is far beyond any integer: clamped before conversion.
  core::TransferStats s{0, 1, 0, 0, 1000, 1e-300};
  std::string text = gui::remaining_text(s);
  EXPECT_EQ(text.rfind("About ", 0), 0u) << text;
  EXPECT_NE(text.find("m "), std::string::npos);
  EXPECT_EQ(text.find('-'), std::string::npos) << text;
  s.bytes_per_second = std::numeric_limits<double>::denorm_min();
  EXPECT_EQ(gui::remaining_text(s).rfind("About ", 0), 0u);
}

TEST(Texts, HumanSizeNeverThrows) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1536, "1.5 KB"},
      {1024.0 * 1024 * 1024 * 3.25, "3.2 GB"},
      {-2048, "-2.0 KB"},
      {std::nan(""), "\xe2\x80\x94"},
      {std::numeric_limits<double>::infinity(), "\xe2\x80\x94"},
      {1e300, nullptr},
  };
  for (const Case& c : cases) {
    std::string text = utils::human_size(c.in);
    if (c.out != nullptr) {
      EXPECT_EQ(text, c.out) << c.in;
    }
    EXPECT_FALSE(text.empty());
  }
}

TEST(Texts, ScanProgressAndThumbnailGlyphs) {
  EXPECT_EQ(gui::scan_progress_detail({5, 0, 0}), "Still scanning\xe2\x80\xa6 0 photos and 0 videos found so far.");
  EXPECT_EQ(gui::scan_progress_detail({5000, 1234, 3766}),
            "Still scanning\xe2\x80\xa6 1,234 photos and 3,766 videos found so far.");
  // A saved file shows the video glyph when its extension, the name from its last dot on, is a video's.
  const std::string video = "\xe2\x96\xb6", other = "\xe2\x96\xa7";
  const struct {
    const char* path;
    const std::string& glyph;
  } cases[] = {
      {"/home/a/CLIP.MOV", video},   {"/home/a/clip.3gp", video},  {"/home/a/x.jpg.M4V", video},
      {"/home/a/IMG_1.HEIC", other}, {"/home/a/x.mov.jpg", other}, {"/home/a.mp4/noext", other},
      {"/home/a/clip.", other},      {"/home/a/MOV", other},
      // A name that is all extension: the scan counts it as a video (it is not a photo), and so it shows.
      {"/home/a/.mov", video},       {"/home/a/..Mp4", video},     {"/home/a/.jpg", other},
  };
  for (const auto& c : cases) EXPECT_EQ(gui::thumbnail_glyph(c.path), c.glyph) << c.path;
}

// A name too long for its room keeps whole code points from its start and its end around "…", as many
// as the room takes; one that fits stays as it is.
TEST(Texts, ElideMiddleToFit) {
  const std::string ell = "\xe2\x80\xa6";
  const std::string accented = "\xc3\xa9t\xc3\xa9_\xe6\x97\xa5\xe6\x9c\xac_IMG.HEIC";  // été_日本_IMG.HEIC
  const struct {
    std::string text;
    size_t room;  // code points that fit
    std::string expected;
  } cases[] = {
      {"IMG_0001.HEIC", 13, "IMG_0001.HEIC"},
      {"IMG_0001.HEIC", 40, "IMG_0001.HEIC"},
      {"", 0, ""},
      {"IMG_0001.HEIC", 12, "IMG_000" + ell + "HEIC"},  // 11 kept: 7 before, 4 after
      {"IMG_0001.HEIC", 10, "IMG_00" + ell + "EIC"},
      {"IMG_0001.HEIC", 2, ell + "C"},
      {"IMG_0001.HEIC", 1, ell},
      {"IMG_0001.HEIC", 0, ell},  // nothing fits: the ellipsis alone
      {accented, 10, "\xc3\xa9t\xc3\xa9_\xe6\x97\xa5\xe6\x9c\xac" + ell + "EIC"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    const std::string got = gui::elide_middle_to_fit(c.text, [&](const std::string& t) {
      asked.push_back(t);
      return core::codepoint_count(t) <= c.room;
    });
    EXPECT_EQ(got, c.expected) << c.text << " in " << c.room;
    EXPECT_TRUE(core::is_valid_utf8(got));
    // A binary search over the lengths: a handful of tries, not one per code point.
    EXPECT_LE(asked.size(), 6u) << c.text << " in " << c.room;
  }
}

// A batch added at once loses what its entries added one by one would: each entry adds one line
// plus its message's own line breaks, and an entry that takes the last line past 1,200 removes 200.
TEST(Texts, ActivityTrimOfABatchIsTheSumOfTheEntriesTrims) {
  struct Case {
    long long last_line;
    std::vector<std::string_view> messages;
    long long trimmed;
  };
  const std::vector<std::string_view> ten(10, "x");
  const std::vector<std::string_view> one_fifty(150, "x");
  const std::string breaks_1300(1300, '\n'), breaks_300(300, '\n');
  const Case cases[] = {
      {1, {}, 0},
      {1, ten, 0},
      {1190, ten, 0},                // 1,189 entries and ten more: 1,199, the most a text holds
      {1191, ten, 200},              // the 1,200th entry trims
      {1051, one_fifty, 200},        // 1,050 entries and a full drain: the newest 1,000 stay
      {1001, {"a\nb\nc"}, 0},
      {1199, {"a\nb\nc"}, 200},     // a three-line entry crosses the limit: one trim
      {1, {"a", breaks_1300}, 200},  // a huge entry is trimmed once, as one by one
      {1190, {breaks_300, "x"}, 400},  // and the next entry trims again
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gui::activity_trim(c.last_line, c.messages, 1200, 200), c.trimmed)
        << c.last_line << " + " << c.messages.size() << " entries";
  }
}

}  // namespace

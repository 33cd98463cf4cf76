// Media names, the two date rules and the media filter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "core/errors.h"
#include "scan/media.h"

namespace rollsift {
namespace {

using YM = std::optional<YearMonth>;
// Giving the empty result the same type as a found month lets both stand in one table column.
constexpr YM kNone = std::nullopt;

// Times are judged in the process's zone; pin it so the expected months hold everywhere.
class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The text is copied before setenv runs, since changing the environment may invalidate the
    // pointer from getenv. An unset variable is kept apart from one set to an empty text, because
    // the two are restored differently.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    // Changing the variable alone need not affect local time conversion; tzset makes the C library
    // read it again.
    tzset();
  }
  // This also undoes a zone that a test set for itself, and it runs when a check in the test has
  // failed, so later tests in the process do not inherit the change.
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(MediaNames, KindsByExtension) {
  struct Case {
    const char* name;
    // The three answers are checked separately because media can be true while photo and video are
    // both false.
    bool media, photo, video;
  };
  // Letter case is ignored and the last extension decides, so "a.tar.mov" is a video and
  // "a.jpg.txt" is nothing. A name without a dot, such as "jpg", has no extension, and the dot in
  // the folder "a.b" does not lend one to "IMG".
  const Case cases[] = {
      {"IMG_1.JPG", true, true, false},
      {"IMG_1.MOV", true, false, true},
      {"a.tar.mov", true, false, true},
      {"clip.3GP", true, false, true},
      {"x.HeIc", true, true, false},
      {".jpg", true, false, false},  // only dots before the extension: media, but no kind
      {"..mov", true, false, false},
      {"clip.heif", false, false, false},
      {"a.jpg.txt", false, false, false},
      {"IMG.", false, false, false},
      {"jpg", false, false, false},
      {"/DCIM/100APPLE/..jpg", true, false, false},  // kinds look at the last component
      {"/DCIM/a.b/IMG", false, false, false},
      {"été.PNG", true, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_media(c.name), c.media) << c.name;
    EXPECT_EQ(is_photo(c.name), c.photo) << c.name;
    EXPECT_EQ(is_video(c.name), c.video) << c.name;
  }
}

TEST(MediaNames, FileNameAfterLastSlashOrBackslash) {
  EXPECT_EQ(file_name_of("/DCIM/100APPLE/IMG_1.JPG"), "IMG_1.JPG");
  // Backslashes separate on every platform, not just where the system uses them in paths.
  EXPECT_EQ(file_name_of("a\\b\\c.mov"), "c.mov");
  EXPECT_EQ(file_name_of("plain.jpg"), "plain.jpg");
  // A path ending in a separator has no last component, and the result is empty rather than the
  // folder's name.
  EXPECT_EQ(file_name_of("/DCIM/"), "");
}

TEST(NameDate, FirstRealDateInTheName) {
  struct Case {
    const char* name;
    YM expected;
  };
  // Each gap between year, month and day may hold one hyphen, one underscore or nothing,
  // independently of the other; two hyphens are too many. The day is checked against the calendar
  // although only year and month are returned, so 20230431 is passed over for 20230430. The year
  // must start with 1 or 2, and no digit may touch the run: in "2023-04-152023-05-01" each date
  // touches a digit of the other, so both fail.
  const Case cases[] = {
      {"IMG_20230415_123456.HEIC", YearMonth{2023, 4}},
      {"2023-04-15_12.30.00.jpg", YearMonth{2023, 4}},
      {"2023_04-15.jpg", YearMonth{2023, 4}},
      {"2023-0415.jpg", YearMonth{2023, 4}},
      {"2023-04_15", YearMonth{2023, 4}},
      {"x2023-04-15x.jpg", YearMonth{2023, 4}},
      {"20230415x.jpg", YearMonth{2023, 4}},
      {"1999-12-31", YearMonth{1999, 12}},
      {"été2021-07-04", YearMonth{2021, 7}},
      {"IMG_0001.JPG", kNone},
      // an invalid date is skipped and the search resumes after it
      {"20231345_20220131.jpg", YearMonth{2022, 1}},
      {"20230431_20230430.jpg", YearMonth{2023, 4}},
      {"20231300-20230101", YearMonth{2023, 1}},
      {"2023_0431_2023_05_01", YearMonth{2023, 5}},
      // ...after it, not inside it: "1312-01-01" overlaps the refused "2023-13-12"
      {"2023-1312-01-01", kNone},
      {"2023-1312-01-01_2020-02-02", YearMonth{2020, 2}},
      // calendar
      {"20230229.jpg", kNone},
      {"20240229.jpg", YearMonth{2024, 2}},
      {"19000229.jpg", kNone},
      {"20000229.jpg", YearMonth{2000, 2}},
      {"20230400", kNone},
      // digits around the run
      {"120230415.jpg", kNone},
      {"202304151.jpg", kNone},
      {"2023-04-152023-05-01", kNone},
      {"2023--04-15.jpg", kNone},
      {"3023-04-15.jpg", kNone},
      {"0023-04-15.jpg", kNone},
      // Unicode decimal digits: accepted after the first character of each part, and as neighbours
      {"2\u0663\u0662\u0663-04-15.jpg", YearMonth{2323, 4}},   // Arabic-Indic three and two
      {"2023-0\u0664-1\u0665.jpg", YearMonth{2023, 4}},         // Arabic-Indic four and five
      {"2023-\u0660\u0664-15.jpg", kNone},                      // a part must start with ASCII
      {"\u0663023-04-15.jpg", kNone},
      {"\u06612023-04-15.jpg", kNone},                          // digit before
      {"2023-04-15\u0661.jpg", kNone},                          // digit after
      {"\U0001D7D82023-04-15", kNone},                          // mathematical double-struck zero
      {"2023-04-15\U0001D7CE", kNone},
      {"2023-\uff10\uff14-15.jpg", kNone},                      // fullwidth month start
      {"", kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(guess_ym_from_name(c.name), c.expected) << c.name;
}

using FileDate = UtcZone;

TEST_F(FileDate, SecondsNanosecondsAndRefusals) {
  // The mapping holds nothing but the time, so the outcome depends on that value alone.
  auto stat_with = [](core::Value mtime) { return core::Value(core::ValueMap{{"st_mtime", std::move(mtime)}}); };
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* label;
    core::Value mtime;
    YM expected;
  };
  // Whole numbers from 10^14 up are nanoseconds: 10^14 of them are 100,000 seconds, which is 2
  // January 1970. One less is read as seconds and lands past year 9999. Reals are rounded to
  // microseconds first, so 1682899199.9999996 becomes 1682899200, midnight on 1 May, while
  // .9999993 stays in April. Date values count microseconds and may lie before 1970, although
  // plain numbers must be above zero. The unsigned case exceeds the signed 64-bit range and still
  // gives 10^10 seconds, in November 2286.
  const Case cases[] = {
      {"seconds", 1681545600, YearMonth{2023, 4}},
      {"nanoseconds", 1681545600000000000LL, YearMonth{2023, 4}},
      {"real seconds", 1681545600.5, YearMonth{2023, 4}},
      {"10^14 is nanoseconds", 100000000000000LL, YearMonth{1970, 1}},
      {"just below 10^14 is seconds, beyond year 9999", 99999999999999LL, kNone},
      {"last second of 9999", 253402300799LL, YearMonth{9999, 12}},
      {"first second of 10000", 253402300800LL, kNone},
      {"microsecond rounding crosses the month", 1682899199.9999996, YearMonth{2023, 5}},
      {"microsecond rounding stays", 1682899199.9999993, YearMonth{2023, 4}},
      {"unsigned nanoseconds", 10000000000000000000ULL, YearMonth{2286, 11}},
      {"date value as it stands", core::DateTime{1614556800000000LL}, YearMonth{2021, 3}},
      {"date before the epoch", core::DateTime{-86400000000LL}, YearMonth{1969, 12}},
      {"zero", 0, kNone},
      {"negative", -5, kNone},
      {"negative real", -0.5, kNone},
      {"infinity", inf, kNone},
      {"not a number", std::nan(""), kNone},
      {"huge real", 1e300, kNone},
      {"boolean", true, kNone},
      {"text of digits", "1681545600", kNone},
      {"none", core::Value(), kNone},
  };
  for (const Case& c : cases) {
    const core::Value stat = stat_with(c.mtime);
    EXPECT_EQ(file_date(&stat), c.expected) << c.label;
  }
  const core::Value empty = core::ValueMap{};
  const core::Value other = core::ValueMap{{"st_size", 5}};
  // This is a valid time by itself, but it is not wrapped in a mapping under st_mtime and so must
  // not be read as one.
  const core::Value not_a_map = core::Value(1681545600);
  // Null stands for a file without any stat and is an ordinary input here, with the same result as
  // a stat that lacks the time.
  EXPECT_EQ(file_date(nullptr), kNone);
  EXPECT_EQ(file_date(&empty), kNone);
  EXPECT_EQ(file_date(&other), kNone);
  EXPECT_EQ(file_date(&not_a_map), kNone);
}

TEST_F(FileDate, FollowsTheLocalZone) {
  // POSIX counts the offset westward, so the minus sign puts local time ahead of UTC. The
  // fixture's TearDown puts the earlier zone back.
  setenv("TZ", "XYZ-14", 1);  // UTC+14, a POSIX rule needing no zone files
  tzset();
  const core::Value stat = core::ValueMap{{"st_mtime", 1682899200 - 3600}};  // 2023-04-30 23:00 UTC
  // 23:00 UTC on 30 April is 13:00 on 1 May at 14 hours ahead, so a conversion in UTC would
  // wrongly give April.
  EXPECT_EQ(file_date(&stat), (YearMonth{2023, 5}));
}

using Filter = UtcZone;

TEST_F(Filter, KindThenNameDateThenModificationTime) {
  const core::Value in_2023 = core::ValueMap{{"st_ifmt", "S_IFREG"}, {"st_mtime", 1681545600}};  // 2023-04
  // A stat can be present and still not date the file; it must then count as undated, just like a
  // null stat.
  const core::Value no_time = core::ValueMap{{"st_ifmt", "S_IFREG"}};
  struct Case {
    std::optional<int> year, month;
    const char* kind;
    const char* path;
    const core::Value* stat;
    bool expected;
  };
  // The kind is checked first, then the date from the name, and the modification time is used only
  // when the name has none. IMG_20220101 therefore fails a 2023 filter even though its stat says
  // April 2023. An undated file is refused as soon as a year or month is asked for, but passes
  // when neither is. A month without a year matches that month in whatever year the file has.
  const Case cases[] = {
      {2023, std::nullopt, "all", "/DCIM/100APPLE/IMG_20220101_000000.JPG", &in_2023, false},  // the name wins
      {2022, std::nullopt, "all", "/DCIM/100APPLE/IMG_20220101_000000.JPG", &in_2023, true},
      {2023, 4, "all", "/DCIM/100APPLE/IMG_0001.JPG", &in_2023, true},   // modification time
      {2023, 5, "all", "/DCIM/100APPLE/IMG_0001.JPG", &in_2023, false},
      {std::nullopt, 4, "all", "/DCIM/100APPLE/IMG_0001.JPG", &in_2023, true},  // month of any year
      {2023, std::nullopt, "all", "/DCIM/100APPLE/IMG_0001.JPG", nullptr, false},  // undated
      {2023, std::nullopt, "all", "/DCIM/100APPLE/IMG_0001.JPG", &no_time, false},
      {std::nullopt, std::nullopt, "all", "/DCIM/100APPLE/IMG_0001.JPG", nullptr, true},
      {std::nullopt, std::nullopt, "photos", "/DCIM/100APPLE/IMG_0001.MOV", nullptr, false},
      {std::nullopt, std::nullopt, "videos", "/DCIM/100APPLE/IMG_0001.MOV", nullptr, true},
      {std::nullopt, std::nullopt, "videos", "/DCIM/100APPLE/IMG_0001.JPG", nullptr, false},
      {std::nullopt, std::nullopt, "all", "/DCIM/100APPLE/..jpg", nullptr, true},
      {std::nullopt, std::nullopt, "photos", "/DCIM/100APPLE/..jpg", nullptr, false},
      {2023, std::nullopt, "photos", "/DCIM/2023-04-01.MOV", &in_2023, false},  // kind before date
      {2023, std::nullopt, "all", "C:\\x\\20230101.jpg", nullptr, true},        // backslash separates
  };
  for (const Case& c : cases) {
    const MediaFilter filter(c.year, c.month, c.kind);
    EXPECT_EQ(filter.matches(c.path, c.stat), c.expected) << c.kind << " " << c.path;
  }
  // Called with a path alone, only the name dates the file.
  const MediaFilter year_2023(2023, std::nullopt, "all");
  // With no stat to fall back on, a name without a date leaves the file undated, and the year
  // filter refuses it.
  EXPECT_FALSE(year_2023("/DCIM/IMG_0001.JPG"));
  EXPECT_TRUE(year_2023("/DCIM/IMG_20230101.JPG"));
}

TEST(MakeFilter, ValidatesInOrderWithExactTexts) {
  const char* kYear = "Choose a valid four-digit year.";
  const char* kMonth = "Choose a month between 1 and 12.";
  const char* kKind = "Media type must be all, photos, or videos.";
  struct Case {
    // The inputs are untyped values because make_filter itself must reject wrong kinds, not just
    // wrong numbers.
    core::Value year, month, kind;
    const char* error;
  };
  // A null means the setting was not given and passes its check. Types are strict: true is not
  // taken as year 1, false is not taken as month 0, and neither "2024" nor 2024.0 is converted.
  // Year is checked before month and month before kind, so the last case, wrong in all three,
  // reports the year.
  const Case cases[] = {
      {0, nullptr, nullptr, kYear},
      {10000, nullptr, nullptr, kYear},
      {true, nullptr, nullptr, kYear},
      {"2024", nullptr, nullptr, kYear},
      {2024.0, nullptr, nullptr, kYear},
      {2024, 0, nullptr, kMonth},
      {2024, 13, nullptr, kMonth},
      {2024, false, nullptr, kMonth},
      {nullptr, 13, "movies", kMonth},  // the first failing check decides
      {nullptr, nullptr, "movies", kKind},
      {nullptr, nullptr, 3, kKind},
      {10000, 13, "movies", kYear},
  };
  for (const Case& c : cases) {
    try {
      make_filter(c.year, c.month, c.kind);
      // Reached only if nothing was thrown. It records the failure without stopping, so the
      // remaining cases still run.
      ADD_FAILURE() << "accepted " << c.year.repr() << " " << c.month.repr() << " " << c.kind.repr();
    } catch (const core::ValueError& e) {
      // The whole text is compared, so rewording a message in make_filter also means changing it
      // here.
      EXPECT_STREQ(e.what(), c.error) << c.year.repr() << " " << c.month.repr() << " " << c.kind.repr();
    }
  }
}

TEST(MakeFilter, NormalisesKindAndDerivesDateFlag) {
  const MediaFilter photos = make_filter(2024, nullptr, "Photos");
  // The kind is stored in lower case whatever the caller's spelling, so it can be compared
  // directly afterwards.
  EXPECT_EQ(photos.kind(), "photos");
  EXPECT_EQ(photos.year(), 2024);
  EXPECT_EQ(photos.month(), std::nullopt);
  // A year alone is enough to set the flag, and the check with month 12 below shows that a month
  // alone is too.
  EXPECT_TRUE(photos.has_date_filter());

  const MediaFilter all = make_filter(nullptr, nullptr, nullptr);
  // A kind that was not given becomes "all" instead of failing the check on kinds.
  EXPECT_EQ(all.kind(), "all");
  EXPECT_FALSE(all.has_date_filter());
  EXPECT_EQ(make_filter(nullptr, nullptr, "").kind(), "all");
  EXPECT_EQ(make_filter(nullptr, nullptr, "VIDEOS").kind(), "videos");
  EXPECT_TRUE(make_filter(nullptr, 12, nullptr).has_date_filter());
  // Both ends of the year range are inclusive: 1 and 9999 pass here, while 0 and 10000 are refused
  // in the test above.
  EXPECT_EQ(make_filter(1, 1, "all").year(), 1);
  EXPECT_EQ(make_filter(9999, nullptr, "all").year(), 9999);
}

}  // namespace
}  // namespace rollsift

/*
 * Pins the text helpers by inputs and wanted outputs: number grouping and parsing, file name
 * splitting, cutting by code points, cleaning text for display, UTF-8 checks, time stamps and JSON
 * strings. The tests share no state and can run in any order. Two helpers are tied together: what
 * display_text has cut and cleaned must pass through display_line unchanged.
 */
#include "core/json_text.h"
#include "core/text.h"
#include "core/timeutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

using namespace core;

TEST(Text, GroupThousands) {
  struct Case { int64_t n; const char* want; };
  // The smallest int64_t has no positive counterpart in its type, so plain negation cannot drop
  // its sign; 999 and 1000 stand on both sides of the first comma.
  const Case cases[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {12345, "12,345"}, {1234567, "1,234,567"},
                        {-1234, "-1,234"}, {std::numeric_limits<int64_t>::min(), "-9,223,372,036,854,775,808"}};
  for (const auto& c : cases) EXPECT_EQ(group_thousands(c.n), c.want) << c.n;
}

TEST(Text, SplitextKeepsLeadingDotsWithTheRoot) {
  struct Case { const char* in; const char* root; const char* ext; };
  // An extension starts at the last dot of the last path part, unless nothing but dots comes
  // before it there: "...a.b" splits into "...a" and ".b", "..jpg" stays whole, and the dot in the
  // folder of "/d.x/file" does not count.
  const Case cases[] = {
      {"IMG_1.HEIC", "IMG_1", ".HEIC"}, {".bashrc", ".bashrc", ""}, {"..jpg", "..jpg", ""},
      {"a.b.c", "a.b", ".c"},           {"noext", "noext", ""},     {"/d.x/file", "/d.x/file", ""},
      {"/d/.x.jpg", "/d/.x", ".jpg"},   {"name.", "name", "."},     {"...a.b", "...a", ".b"},
  };
  for (const auto& c : cases) {
    auto [root, ext] = splitext(c.in);
    EXPECT_EQ(root, c.root) << c.in;
    EXPECT_EQ(ext, c.ext) << c.in;
  }
}

TEST(Text, WholeNumbersAreSignedAsciiDigitsThatALongLongHolds) {
  struct Case { const char* in; std::optional<long long> want; };
  // Blanks around the number and one sign are allowed, blanks or underscores between digits are
  // not. The limits themselves parse, while 9223372036854775808, one above the largest, gives
  // nullopt instead of wrapping or clamping.
  const Case cases[] = {
      {"3", 3},
      {" +8\t", 8},
      {"-3", -3},
      {"0012", 12},
      {"9223372036854775807", std::numeric_limits<long long>::max()},
      {"-9223372036854775808", std::numeric_limits<long long>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {" - ", std::nullopt},
      {"+-3", std::nullopt},
      {"3a", std::nullopt},
      {"3 4", std::nullopt},
      {"1_000", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
  };
  for (const auto& c : cases) EXPECT_EQ(parse_whole_number(c.in), c.want) << c.in;
}

TEST(Text, TruncatesByCodePoints) {
  // Four code points here take seven bytes: one each for Z and o, two for ë and three for the
  // apostrophe. A cut at four bytes would lose the apostrophe.
  EXPECT_EQ(truncate_codepoints("Zoë’s iPhone", 4), "Zoë’");
  EXPECT_EQ(truncate_codepoints("ab", 18), "ab");
  EXPECT_EQ(codepoint_count("●  "), 3u);
}

TEST(Text, DisplayTextShowsWhatWouldActOnTheLineAndCutsWithAnEllipsis) {
  struct Case { std::string in; size_t max; std::string want; };
  // The ellipsis counts towards the limit: seven letters cut to 6 become five and the mark, and a
  // limit of 0 still gives the mark. The invalid bytes ED A0 80 become three U+FFFD, one for each
  // byte. The length 12 is spelled out because that string holds a zero byte, and the split
  // literal keeps the e of "end" out of the hex escape before it.
  const Case cases[] = {
      {"Zoë’s iPhone", 64, "Zoë’s iPhone"},
      {"", 64, ""},
      {"Phone\n17:00:00  Done.\r\n", 64, "Phone␊17:00:00  Done.␍␊"},
      {std::string("a\0b\tc\x1b[31md\x7f", 12), 64, "a␀b␉c␛[31md␡"},
      {"a\u0085b\u009bc", 64, "a\uFFFDb\uFFFDc"},                                  // C1 controls
      {"a\u2028b\u2029c", 64, "a\uFFFDb\uFFFDc"},                                  // line, paragraph
      {"\u202Egnp.exe\u202C \u2066x\u2069 \u200E\u200F\u061C", 64,
       "\uFFFDgnp.exe\uFFFD \uFFFDx\uFFFD \uFFFD\uFFFD\uFFFD"},               // bidirectional controls
      {"bad\xff\xc0\xaf" "end\xed\xa0\x80", 64, "bad\uFFFD\uFFFD\uFFFDend\uFFFD\uFFFD\uFFFD"},  // not UTF-8
      {"\u05e9\u05dc\u05d5\u05dd \u200D\U0001F4F7", 64, "\u05e9\u05dc\u05d5\u05dd \u200D\U0001F4F7"},  // kept
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcde…"},
      {"Zoë’s iPhone", 4, "Zoë…"},
      {"\n\n\n\n", 3, "␊␊…"},
      {"abc", 1, "…"},
      {"abc", 0, "…"},
      {std::string(100000, 'W'), 32, std::string(31, 'W') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_text(c.in, c.max), c.want) << c.in;
}

// Where a whole sentence is shown: the character rule of display_text, no cut, and text already shown
// (a name display_text cut and cleaned in its sentence, or a line shown once) stays as it is.
TEST(Text, DisplayLineShowsTheSameCharactersAndKeepsWhatIsAlreadyShown) {
  const std::string long_sentence = "Could not finish " + std::string(3000, 'n') + ": gone";
  struct Case { std::string in; std::string want; };
  const Case cases[] = {
      {"Transfer finished successfully.", "Transfer finished successfully."},
      {"Saved: Zoë’s IMG_0001.JPG · 1,234 files — ● ↗…", "Saved: Zoë’s IMG_0001.JPG · 1,234 files — ● ↗…"},
      {"", ""},
      {long_sentence, long_sentence},
      {"Cannot create the folder /d/DCIM/100\u202EGPJ\u2028\u0085x: Not a directory",
       "Cannot create the folder /d/DCIM/100\uFFFDGPJ\uFFFD\uFFFDx: Not a directory"},
      {"a\n12:00:00  Transfer finished successfully.\r\n", "a␊12:00:00  Transfer finished successfully.␍␊"},
      {std::string("a\0b\tc\x1b[31m\x7f", 11), "a␀b␉c␛[31m␡"},
      {"\u2066x\u2069\u200E\u200F\u061C\u2029", "\uFFFDx\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"bad\xff\xc0\xaf", "bad\uFFFD\uFFFD\uFFFD"},
      {"␊␍␀\uFFFD…", "␊␍␀\uFFFD…"},  // the stand-ins themselves
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_line(c.in), c.want) << c.in;
    EXPECT_EQ(display_line(c.want), c.want) << c.in;
    for (size_t max : {size_t{1}, size_t{8}, kShownFilePathLimit}) {
      const std::string cut = display_text(c.in, max);
      EXPECT_EQ(display_line(cut), cut) << c.in << " cut to " << max;
    }
  }
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x93\xB7"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong "/"
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE2\x80"));          // truncated
}

TEST(Text, FixedDecimals) {
  EXPECT_EQ(fixed(75.0, 1), "75.0");
  EXPECT_EQ(fixed(1.25, 2), "1.25");
}

// Times are microseconds since 1970 in UTC. A zero fraction is left out, others get six digits.
// Minus one must borrow from the second before, giving 23:59:59.999999, which a division that
// rounds towards zero would miss.
TEST(Time, IsoFormatOfStoredTimes) {
  EXPECT_EQ(utc_iso(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(utc_iso(1'700'000'000'123'456), "2023-11-14T22:13:20.123456+00:00");
  EXPECT_EQ(utc_iso(1'700'000'000'000'001), "2023-11-14T22:13:20.000001+00:00");
  EXPECT_EQ(utc_iso(-1), "1969-12-31T23:59:59.999999+00:00");
}

TEST(Json, StringsInTheStoredJsonFormat) {
  struct Case { std::string in; const char* want; };
  // The output is pure ASCII. U+1F4F7 becomes a surrogate pair: less 0x10000 it is 0xF4F7, split
  // into D800 + 3D and DC00 + F7. A byte that is not UTF-8 survives as DC00 plus its value, so FF
  // gives DCFF.
  const Case cases[] = {
      {"DCIM/100APPLE/IMG_0001.JPG", "\"DCIM/100APPLE/IMG_0001.JPG\""},
      {"a\"b\\c\n\t", "\"a\\\"b\\\\c\\n\\t\""},
      {"\x01\x7f", "\"\\u0001\\u007f\""},
      {"Zoë’s", "\"Zo\\u00eb\\u2019s\""},
      {"\xF0\x9F\x93\xB7", "\"\\ud83d\\udcf7\""},
      {"bad\xff", "\"bad\\udcff\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

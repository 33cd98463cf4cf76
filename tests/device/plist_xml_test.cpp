/*
 * Feeds XML property lists to parse_plist_xml and checks the Value that comes back, or the
 * NativeDeviceError that is thrown and its text. Apart from a few raw texts, doc wraps each body
 * in one fixed header, so a case shows just the element it is about. The accepting tests look at
 * kinds, key order, repeated keys and far-off dates, the refusing ones at broken structure, bad
 * scalars and entities. The last test measures how parsing grows with the number of keys. The
 * tests share only the constant header, so their order does not matter.
 */
#include "device/plist_xml.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "../support/error_text.h"
#include "../support/hostile_keys.h"

using core::Value;
using wirehand::parse_plist_xml;

namespace {
// The header names an external DTD, and documents with it are accepted, so a DOCTYPE alone is no
// ground for refusal.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
std::string doc(const std::string& body) { return kHead + body + "\n</plist>\n"; }
}  // namespace

TEST(PlistXml, EveryKindAndKeyOrder) {
  const Value v = parse_plist_xml(doc(
      "<dict>\n\t<key>Zeta</key>\n\t<string>Zoë’s iPhone &amp; more</string>\n"
      "\t<key>Alpha</key>\n\t<integer>-42</integer>\n"
      "\t<key>Big</key>\n\t<integer>18446744073709551615</integer>\n"
      "\t<key>Real</key>\n\t<real>87.5</real>\n"
      "\t<key>Yes</key>\n\t<true/>\n\t<key>No</key>\n\t<false/>\n"
      "\t<key>Data</key>\n\t<data>\n\tAAEC/w==\n\t</data>\n"
      "\t<key>When</key>\n\t<date>2024-02-29T12:30:00Z</date>\n"
      "\t<key>List</key>\n\t<array>\n\t\t<string></string>\n\t\t<dict/>\n\t</array>\n"
      "</dict>"));
  ASSERT_TRUE(v.is_map());
  const auto& m = v.as_map();
  ASSERT_EQ(m.size(), 9u);
  // Zeta comes first in the document but would come second if keys were sorted, so these two
  // places show that the map keeps document order.
  EXPECT_EQ(m.items()[0].first, "Zeta");
  EXPECT_EQ(m.items()[1].first, "Alpha");
  EXPECT_EQ(*m.find("Zeta"), Value("Zoë’s iPhone & more"));
  EXPECT_EQ(*m.find("Alpha"), Value(-42));
  // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer, so it has to arrive
  // as the unsigned kind.
  EXPECT_TRUE(m.find("Big")->is_uint());
  EXPECT_EQ(*m.find("Real"), Value(87.5));
  EXPECT_EQ(*m.find("Yes"), Value(true));
  EXPECT_EQ(*m.find("No"), Value(false));
  // AAEC/w== decodes to 00 01 02 ff, whatever white space surrounds it. The explicit length is
  // needed because the first byte is a NUL, at which a plain C string would end.
  EXPECT_EQ(*m.find("Data"), Value(core::Bytes{std::string("\x00\x01\x02\xff", 4)}));
  // 1709209800 is 2024-02-29T12:30:00Z in seconds since 1970. The product does not fit 32 bits,
  // hence the int64_t.
  EXPECT_EQ(m.find("When")->as_date().micros, int64_t{1709209800} * 1000000);
  const auto& list = m.find("List")->as_list();
  ASSERT_EQ(list.size(), 2u);
  // Empty elements keep their kind: the string is empty rather than none, and the self-closed dict
  // is still a map.
  EXPECT_EQ(list[0], Value(""));
  EXPECT_TRUE(list[1].is_map());
}

TEST(PlistXml, ScalarRoot) {
  EXPECT_EQ(parse_plist_xml(doc("<string>iPhone</string>")), Value("iPhone"));
  EXPECT_EQ(parse_plist_xml(doc("<integer>87</integer>")), Value(87));
}

TEST(PlistXml, RefusesMalformedAndHostileInput) {
  // All hundred arrays are properly closed, so only the depth of nesting can get this document
  // refused.
  const std::string deep_open = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "<array>";
    for (int i = 0; i < 100; ++i) s += "</array>";
    return s;
  }();
  // The raw texts bring their own DOCTYPE: one defines the entity it uses, the other uses one that
  // the document itself never defines.
  const std::string cases[] = {
      "",
      "not xml",
      doc("<dict><key>a</key></dict>"),                        // key without value
      doc("<dict><string>x</string></dict>"),                  // value without key
      doc("<integer>12x</integer>"),                           // not a number
      doc("<integer>99999999999999999999999</integer>"),       // out of range
      doc("<integer>-99999999999999999999</integer>"),
      doc("<real>abc</real>"),
      doc("<date>yesterday</date>"),
      doc("<data>@@@@</data>"),
      doc("<string>a</string><string>b</string>"),             // two roots
      doc("<unknown/>"),
      doc("<true>x</true>"),
      doc("<array>text</array>"),
      doc(deep_open),
      doc(""),                                                 // empty plist
      "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x \"boom\">]><plist><string>&x;</string></plist>",
      "<?xml version=\"1.0\"?><!DOCTYPE plist SYSTEM \"http://x/y.dtd\"><plist><string>&ext;</string></plist>",
      doc("<string>unclosed"),
  };
  for (const auto& xml : cases) {
    try {
      parse_plist_xml(xml);
      // This records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted: " << xml;
    } catch (const core::NativeDeviceError& e) {
      // With start position 0, rfind can match only at the very beginning, so this tests the
      // prefix alone. An exception of another type is not caught here and fails the test.
      EXPECT_EQ(std::string(e.what()).rfind("Invalid device details", 0), 0u) << e.what();
    }
  }
}

TEST(PlistXml, ReadsEveryDateLibplistWrites) {
  // libplist writes the year with as many digits as it has, and an empty element for a date it cannot
  // write; a date beyond what a DateTime holds is none as well.
  struct Case {
    std::string element;
    std::optional<int64_t> seconds;  // none: the value none
  };
  // Day counts include a year 0: 0-03-01 lies 719468 days before 1970 and -1-03-01 lies 719834,
  // which is 366 more because year 0 is a leap year. Signed 64-bit microseconds reach about
  // 292,000 years either way, so the last two years do not fit.
  const Case cases[] = {
      {"<date>999-01-01T00:00:00Z</date>", -30641760000},
      {"<date>0999-01-01T00:00:00Z</date>", -30641760000},
      {"<date>12345-06-07T08:09:10Z</date>", 327416976550},
      {"<date>0-03-01T00:00:00Z</date>", int64_t{-719468} * 86400},
      {"<date>-1-03-01T00:00:00Z</date>", int64_t{-719834} * 86400},
      {"<date>\n\t1970-01-01T00:00:01Z\n</date>", 1},
      {"<date/>", std::nullopt},
      {"<date></date>", std::nullopt},
      {"<date>9999999-12-31T23:59:59Z</date>", std::nullopt},
      {"<date>-999999-01-01T00:00:00Z</date>", std::nullopt},
  };
  for (const auto& c : cases) {
    const Value v = parse_plist_xml(doc("<dict><key>When</key>" + c.element + "</dict>"));
    const Value* when = v.get("When");
    // A date that becomes none still keeps its key; a null pointer would mean that the entry was
    // dropped.
    ASSERT_NE(when, nullptr) << c.element;
    if (c.seconds) {
      ASSERT_TRUE(when->is_date()) << c.element;
      EXPECT_EQ(when->as_date().micros, *c.seconds * 1000000) << c.element;
    } else {
      EXPECT_TRUE(when->is_none()) << c.element;
    }
  }
}

TEST(PlistXml, MalformedValuesAreRefusedWithTheirReasonSaidOnce) {
  // The ten-digit year is refused as malformed, whereas the seven-digit year in the test above is
  // read and gives none.
  const std::pair<std::string, std::string> cases[] = {
      {"<date>yesterday</date>", "bad date"},
      {"<date>2024-02-29 12:30:00Z</date>", "bad date"},
      {"<date>2024-2-29T12:30:00Z</date>", "bad date"},
      {"<date>2024-02-29T12:30:00</date>", "bad date"},
      {"<date>+2024-02-29T12:30:00Z</date>", "bad date"},
      {"<date>20x4-02-29T12:30:00Z</date>", "bad date"},
      {"<date>-01-01T00:00:00Z</date>", "bad date"},
      {"<date>1234567890-01-01T00:00:00Z</date>", "bad date"},
      {"<date>2024-13-01T00:00:00Z</date>", "bad date"},
      {"<date>2024-02-29T24:00:00Z</date>", "bad date"},
      {"<date>2024-02-29T12:30:00Z2</date>", "bad date"},
      {"<integer>12x</integer>", "bad integer"},
      {"<real>abc</real>", "bad real"},
  };
  // The whole text is compared, so a prefix or reason added a second time on the way up would fail
  // here.
  for (const auto& [element, reason] : cases)
    EXPECT_EQ(test_support::error_of<core::NativeDeviceError>([&] { parse_plist_xml(doc(element)); }),
              "Invalid device details: " + reason)
        << element;
}

TEST(PlistXml, RepeatedKeyKeepsItsFirstPlaceAndTakesItsLastValue) {
  // The second b overwrites 1 with 3 and adds no entry, which leaves two entries, b = 3 and a = 2.
  const Value v = parse_plist_xml(doc("<dict><key>b</key><integer>1</integer><key>a</key><integer>2</integer>"
                                      "<key>b</key><integer>3</integer></dict>"));
  EXPECT_EQ(v, Value(core::ValueMap{{"b", 3}, {"a", 2}}));
}

TEST(PlistXml, DictsOfCollidingOrManyKeysParseInLinearTime) {
  const std::pair<const char*, std::function<std::vector<std::string>(size_t)>> kinds[] = {
      {"colliding keys", test_support::colliding_keys}, {"distinct keys", test_support::distinct_keys}};
  for (const auto& [kind, keys] : kinds) {
    SCOPED_TRACE(kind);
    // The dict, and an array of the same keys as strings: parsing the array does the same reading and
    // allocating without the dict's key index, so it takes out what a busy machine's memory adds.
    using Documents = std::pair<std::string, std::string>;
    const std::function<Documents(size_t)> xml = [&keys = keys](size_t count) {
      std::string dict = "<dict>", array = "<array>";
      for (const std::string& key : keys(count)) {
        dict += "<key>" + key + "</key><integer>1</integer>";
        array += "<string>" + key + "</string>";
      }
      return Documents{doc(dict + "</dict>"), doc(array + "</array>")};
    };
    const std::function<void(const Documents&)> parse = [](const Documents& texts) {
      EXPECT_TRUE(parse_plist_xml(texts.first).is_map());
    };
    const std::function<void(const Documents&)> parse_array = [](const Documents& texts) {
      EXPECT_TRUE(parse_plist_xml(texts.second).is_list());
    };
    // The larger document has sixteen times the keys. Quadratic work would make each key cost up
    // to sixteen times as much, linear work about the same, so a limit of 4 tells them apart and
    // leaves room for noise.
    EXPECT_LT(test_support::growth_per_item(6'250, 100'000, xml, parse, 4.0, parse_array), 4.0);
  }
}

#include "device/plist_xml.h"

#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"

using core::Value;
using wirehand::parse_plist_xml;

namespace {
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
  EXPECT_EQ(m.items()[0].first, "Zeta");
  EXPECT_EQ(m.items()[1].first, "Alpha");
  EXPECT_EQ(*m.find("Zeta"), Value("Zoë’s iPhone & more"));
  EXPECT_EQ(*m.find("Alpha"), Value(-42));
  EXPECT_TRUE(m.find("Big")->is_uint());
  EXPECT_EQ(*m.find("Real"), Value(87.5));
  EXPECT_EQ(*m.find("Yes"), Value(true));
  EXPECT_EQ(*m.find("No"), Value(false));
  EXPECT_EQ(*m.find("Data"), Value(core::Bytes{std::string("\x00\x01\x02\xff", 4)}));
  EXPECT_EQ(m.find("When")->as_date().micros, int64_t{1709209800} * 1000000);
  const auto& list = m.find("List")->as_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], Value(""));
  EXPECT_TRUE(list[1].is_map());
}

TEST(PlistXml, ScalarRoot) {
  EXPECT_EQ(parse_plist_xml(doc("<string>iPhone</string>")), Value("iPhone"));
  EXPECT_EQ(parse_plist_xml(doc("<integer>87</integer>")), Value(87));
}

TEST(PlistXml, RefusesMalformedAndHostileInput) {
  const std::string deep_open = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "<array>";
    for (int i = 0; i < 100; ++i) s += "</array>";
    return s;
  }();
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
      ADD_FAILURE() << "accepted: " << xml;
    } catch (const core::NativeDeviceError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Invalid device details", 0), 0u) << e.what();
    }
  }
}

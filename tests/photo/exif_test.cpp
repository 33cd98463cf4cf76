// The EXIF block of a HEIF photo turned into a JPEG APP1 payload.
#include "photo/exif.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/errors.h"
#include "../transfer/heic_fixtures.h"

using namespace heic_fixtures;
using photo::exif_app1_payload;

namespace {

// The explicit length keeps the two NULs, which a plain C string constructor would cut off. The
// tests use these six bytes both as input data and as the start of the payloads they expect.
const std::string kPrefix("Exif\0\0", 6);

// libheif's form of an EXIF item: a 4-byte big-endian offset to the TIFF header, then the data.
std::string heif_block(uint32_t offset, const std::string& data) {
  std::string b;
  // The highest byte goes first, so 6 becomes 00 00 00 06. The offset counts from the end of these
  // four bytes, so 6 lands just after the prefix.
  for (int shift : {24, 16, 8, 0}) b += char((offset >> shift) & 0xFF);
  return b + data;
}

std::string with_orientation_one(const ExifTiff& t) {
  std::string s = t.bytes;
  // A TIFF block starting "MM" is big-endian, so a 16-bit 1 is 00 01 there and 01 00 in an "II"
  // block. Only these two bytes change, so comparing whole strings also shows that the rest
  // stayed.
  const bool big = s[0] == 'M';
  s[t.orientation_value_at] = big ? '\0' : '\1';
  s[t.orientation_value_at + 1] = big ? '\1' : '\0';
  return s;
}

TEST(ExifPayload, OrientationBecomesOneAndEveryOtherByteStays) {
  for (bool big : {true, false}) {
    for (int orientation : {1, 3, 6, 8}) {
      SCOPED_TRACE(std::string(big ? "MM " : "II ") + std::to_string(orientation));
      const ExifTiff t = make_exif_tiff(big, orientation);
      ASSERT_EQ(photo::exif_orientation(t.bytes), orientation);
      // As iPhones store it ("Exif\0\0" before the header) and as a bare TIFF block.
      EXPECT_EQ(exif_app1_payload(heif_block(6, kPrefix + t.bytes)), kPrefix + with_orientation_one(t));
      // The prefix is added when the block lacks it and not doubled when the block has it, so both
      // forms give the same payload.
      EXPECT_EQ(exif_app1_payload(heif_block(0, t.bytes)), kPrefix + with_orientation_one(t));
    }
  }
}

TEST(ExifPayload, MalformedOrientationEntriesAreLeftAlone) {
  struct Case {
    const char* name;
    std::function<std::string()> tiff;
  };
  const ExifTiff base = make_exif_tiff(true, 6);
  // A 12-byte IFD entry holds tag (2), type (2), count (4) and value (4). In this big-endian
  // block, entry + 3 is therefore the type's low byte and entry + 7 the count's, while a cut at
  // entry + 10 loses half the value field.
  const size_t entry = base.orientation_value_at - 8;
  const std::vector<Case> cases = {
      {"no orientation tag", [] { return make_exif_tiff(true, 0).bytes; }},
      {"orientation stored as LONG", [&] { auto s = base.bytes; s[entry + 3] = 4; return s; }},
      {"orientation with two values", [&] { auto s = base.bytes; s[entry + 7] = 2; return s; }},
      {"IFD0 offset past the end", [&] { auto s = base.bytes; s[4] = 0x7F; return s; }},
      {"IFD cut inside the orientation entry", [&] { return base.bytes.substr(0, entry + 10); }},
      {"entry count past the end", [&] { auto s = make_exif_tiff(true, 0).bytes; s[8] = char(0xFF); return s; }},
      {"header only", [] { return std::string("II*\0", 4); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tiff = c.tiff();
    std::string patched = tiff;
    EXPECT_FALSE(photo::reset_exif_orientation(patched));
    EXPECT_EQ(patched, tiff);
    // A TIFF header takes 8 bytes, so the 4-byte "header only" case is checked against the reset
    // alone.
    if (tiff.size() >= 8) {
      EXPECT_EQ(exif_app1_payload(heif_block(0, tiff)), kPrefix + tiff);
    }
  }
}

TEST(ExifPayload, BlocksWithoutTiffDataGiveNothingAndDamagedOnesFail) {
  const std::string tiff = make_exif_tiff(false, 0).bytes;
  EXPECT_EQ(exif_app1_payload(""), "");
  EXPECT_EQ(exif_app1_payload(std::string("\0\0\0", 3)), "");
  EXPECT_EQ(exif_app1_payload(heif_block(0, "")), "");
  EXPECT_EQ(exif_app1_payload(heif_block(6, kPrefix)), "");

  struct Bad {
    std::string block;
    const char* text;
  };
  // Offset 7 is one past the end of six bytes of data, where 6 above meant empty. 0xFFFFFFFF plus
  // the four length bytes would wrap to 3 in 32 bits. Offset 2 lands on the "if" of the prefix.
  const std::vector<Bad> cases = {
      {heif_block(7, kPrefix), "The photo's EXIF data is damaged: its TIFF header lies outside the block."},
      {heif_block(0xFFFFFFFF, tiff), "The photo's EXIF data is damaged: its TIFF header lies outside the block."},
      {heif_block(2, kPrefix + tiff), "The photo's EXIF data is damaged: no TIFF header where the block says."},
      {heif_block(0, "II*"), "The photo's EXIF data is damaged: no TIFF header where the block says."},
  };
  for (const auto& c : cases) {
    try {
      exif_app1_payload(c.block);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const core::RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

TEST(ExifPayload, TheLargestPayloadFitsOneSegmentAndOneByteMoreFails) {
  const size_t base = make_exif_tiff(true, 6).bytes.size();
  // A JPEG segment's 16-bit length counts its own two bytes, leaving 65,533 for the payload.
  // Taking off the prefix and the unpadded TIFF block gives the padding that fills it exactly.
  const size_t fits = photo::kMaxJpegSegmentPayload - 6 - base;
  EXPECT_EQ(exif_app1_payload(heif_block(0, make_exif_tiff(true, 6, fits).bytes)).size(), 65533u);
  try {
    exif_app1_payload(heif_block(0, make_exif_tiff(true, 6, fits + 1).bytes));
    FAIL() << "no error";
  } catch (const core::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "The photo's EXIF data is too large for a JPEG file (65,534 bytes; at most 65,533 fit).");
  }
}

}  // namespace

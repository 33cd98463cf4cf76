// The libjpeg-turbo encoder and verifier: libjpeg's failures become exceptions, never an exit, and read as
// the code of libjpeg's message, never its text.
#include "photo/jpeg_codec.h"

#include <gtest/gtest.h>

#include <stdio.h>
// jpeglib.h expects FILE and size_t to be declared already.
#include <jerror.h>
#include <jpeglib.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "photo/jpeg_layout.h"
#include "../transfer/heic_fixtures.h"

using namespace heic_fixtures;
using namespace photo;

namespace {

struct Picture {
  std::vector<uint8_t> rgb;
  RgbPixels pixels;
};

Picture gradient(uint32_t width, uint32_t height) {
  Picture p;
  p.rgb.resize(size_t{width} * height * 3);
  for (size_t i = 0; i < p.rgb.size(); ++i) p.rgb[i] = uint8_t((i * 13) ^ (i / 97));
  p.pixels = RgbPixels{p.rgb.data(), size_t{width} * 3, width, height};
  return p;
}

std::string encode(const RgbPixels& px, const JpegSettings& settings = {}) {
  std::string out;
  encode_jpeg(px, settings, [&](const uint8_t* d, size_t n) { out.append(reinterpret_cast<const char*>(d), n); });
  return out;
}

class JpegCodecTest : public ::testing::Test {};

// libjpeg's failure as the program words it: the code of libjpeg's message, never its text.
std::string libjpeg_failure(const char* start, J_MESSAGE_CODE code) {
  return start + ("libjpeg stopped with its error " + std::to_string(code) + ".");
}

TEST_F(JpegCodecTest, EncodesJfifYcbcrThatDecodesInFull) {
  const Picture p = gradient(600, 400);  // several output buffers' worth of data
  const std::string jpeg = encode(p.pixels);
  ASSERT_GT(jpeg.size(), size_t{1} << 16);
  const JpegMarkers m = read_markers(jpeg);
  EXPECT_TRUE(m.jfif);
  EXPECT_TRUE(m.app1.empty());
  EXPECT_TRUE(m.app2.empty());
  const JpegFacts facts = verify_jpeg(jpeg);
  EXPECT_EQ(facts.width, 600u);
  EXPECT_EQ(facts.height, 400u);
  EXPECT_EQ(facts.components, 3);
  EXPECT_TRUE(facts.jfif);
}

TEST_F(JpegCodecTest, LibjpegErrorsBecomeExceptionsInsteadOfEndingTheProcess) {
  const Picture p = gradient(8, 8);
  RgbPixels too_wide = p.pixels;
  too_wide.width = 70000;  // libjpeg refuses before reading any pixel
  try {
    encode(too_wide);
    FAIL() << "no error";
  } catch (const core::RuntimeError& e) {
    EXPECT_EQ(e.what(), libjpeg_failure("Cannot encode the JPEG: ", JERR_IMAGE_TOO_BIG));
  }
  // The encoder still works afterwards.
  EXPECT_FALSE(encode(p.pixels).empty());
}

TEST_F(JpegCodecTest, AFailingSinkLeavesTheEncoderWithItsOwnException) {
  const Picture p = gradient(300, 200);
  int calls = 0;
  try {
    encode_jpeg(p.pixels, {}, [&](const uint8_t*, size_t) {
      if (++calls == 1) throw core::OsError("disk full", 28);
    });
    FAIL() << "no error";
  } catch (const core::OsError& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
  EXPECT_EQ(calls, 1);
}

TEST_F(JpegCodecTest, DamagedFilesFailVerificationEvenWhereLibjpegOnlyWarns) {
  const std::string good = encode(gradient(120, 80).pixels);
  std::string corrupt = good;
  // A marker code in the middle of the entropy-coded data: libjpeg warns and goes on.
  corrupt[corrupt.size() - 300] = char(0xFF);
  corrupt[corrupt.size() - 299] = char(0xD3);
  struct Case {
    const char* name;
    std::string bytes;
    J_MESSAGE_CODE code;
  };
  const std::vector<Case> cases = {
      {"truncated", good.substr(0, good.size() - 100), JWRN_JPEG_EOF},
      {"missing EOI only", good.substr(0, good.size() - 2), JWRN_JPEG_EOF},
      {"corrupt data", corrupt, JWRN_HIT_MARKER},
      {"not a JPEG", "GIF89a........", JERR_NO_SOI},
      {"empty", "", JERR_INPUT_EMPTY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      verify_jpeg(c.bytes);
      ADD_FAILURE() << "accepted";
    } catch (const core::RuntimeError& e) {
      EXPECT_EQ(e.what(), libjpeg_failure("The JPEG file is not valid: ", c.code));
    }
  }
  EXPECT_EQ(verify_jpeg(good).width, 120u);
}

// The program reads a JPEG's markers as its bytes arrive from a decode child, in frames of any size:
// the walk finds the same in pieces of every size as in the whole, also across a colour profile of
// several segments, and tells the end of the picture from what follows it.
TEST_F(JpegCodecTest, TheMarkersOfAJpegReadInPiecesAreThoseOfTheWhole) {
  const Picture p = gradient(203, 101);
  const std::string icc(150'000, '\x11');  // three APP2 segments
  JpegSettings settings;
  settings.icc_profile = icc;
  const std::string jpeg = encode(p.pixels, settings);
  for (const size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}, jpeg.size()}) {
    SCOPED_TRACE(piece);
    JpegMarkerWalk walk;
    for (size_t at = 0; at < jpeg.size(); at += piece) walk.feed(std::string_view(jpeg).substr(at, piece));
    const JpegMarkerWalk::Found& found = walk.found();
    EXPECT_TRUE(found.started);
    EXPECT_FALSE(found.broken);
    EXPECT_TRUE(found.ended);
    EXPECT_EQ(found.after_end, 0u);
    EXPECT_EQ(found.frames, 1u);
    EXPECT_EQ(found.frame_marker, 0xC0);
    EXPECT_EQ(found.width, 203u);
    EXPECT_EQ(found.height, 101u);
    ASSERT_EQ(found.components.size(), 3u);
    EXPECT_EQ(found.components[0].h, 2u);  // 4:2:0
    EXPECT_EQ(found.components[0].v, 2u);
    EXPECT_EQ(found.scans, 1u);
  }
  const struct {
    const char* name;
    std::string bytes;
    bool started, broken, ended;
    uint64_t after_end;
  } cases[] = {
      {"bytes after the end", jpeg + "<html>", true, false, true, 6},
      {"cut before the end", jpeg.substr(0, jpeg.size() - 2), true, false, false, 0},
      {"no start", jpeg.substr(2), false, true, false, 0},
      {"a second start", jpeg.substr(0, 2) + jpeg, true, true, false, 0},
      {"a segment shorter than its length field", std::string("\xff\xd8\xff\xe0\x00\x01", 6) + jpeg.substr(2), true, true,
       false, 0},
  };
  for (const auto& c : cases) {
    JpegMarkerWalk walk;
    walk.feed(c.bytes);
    EXPECT_EQ(walk.found().started, c.started) << c.name;
    EXPECT_EQ(walk.found().broken, c.broken) << c.name;
    EXPECT_EQ(walk.found().ended, c.ended) << c.name;
    EXPECT_EQ(walk.found().after_end, c.after_end) << c.name;
  }
}

}  // namespace

// What decoding a HEIF photo would make, worked out from its boxes and coded pictures: the figures of
// the photos cameras write, and hostile bytes read safely.
#include "photo/heif_decode_check.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../transfer/heic_fixtures.h"

// x265 (the fixtures' encoder, not the code under test) leaks a few frame buffers per encoder.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace {

using namespace heic_fixtures;
using photo::check_heif_decode;
using photo::HeifDecodeCheck;
using photo::HeifDecodeStart;

// The photos cameras and libheif write pass, with what their decode makes: the canvas as the largest
// picture, every tile decoded once (a padded tile at its coded size), an alpha picture beside the
// photo (a grid of its own, with a canvas of its own, for a grid), and for the preview the thumbnail
// as a decode of its own.
TEST(HeifDecodeCheck, CameraPhotosPassWithWhatTheirDecodeMakes) {
  const HevcTile tile = coded_tile({.width = 512, .height = 512});
  const HevcTile deep_tile = coded_tile({.width = 512, .height = 512, .bit_depth = 10});
  const HevcTile alpha = coded_grey_tile(512, 512);
  const HevcTile thumbnail = coded_tile({.width = 320, .height = 240});
  const uint64_t tile_pixels = 512 * 512;
  const struct {
    const char* name;
    std::string file;
    HeifDecodeStart start;
    uint64_t width, height, pictures, pixels, canvas_pixels;
    uint64_t thumbnail_width = 0, thumbnail_height = 0;  // none when 0
  } cases[] = {
      {"12 megapixels in 8 x 6 tiles", camera_grid({.tile = tile, .width = 4032, .height = 3024}),
       HeifDecodeStart::primary, 4032, 3024, 48, 48 * tile_pixels, 4032 * 3024},
      {"48 megapixels in 16 x 12 tiles", camera_grid({.tile = tile, .width = 8064, .height = 6048}),
       HeifDecodeStart::primary, 8064, 6048, 192, 192 * tile_pixels, 8064 * 6048},
      {"12 megapixels with an alpha grid",
       camera_grid({.tile = tile, .width = 4032, .height = 3024, .alpha_layout = AlphaLayout::grid, .alpha = alpha}),
       HeifDecodeStart::primary, 4032, 3024, 96, 96 * tile_pixels, 2 * 4032 * 3024},
      {"48 megapixels of 10 bits with an alpha grid",
       camera_grid(
           {.tile = deep_tile, .width = 8064, .height = 6048, .alpha_layout = AlphaLayout::grid, .alpha = alpha}),
       HeifDecodeStart::primary, 8064, 6048, 384, 384 * tile_pixels, 2 * 8064 * 6048},
      {"12 megapixels with an alpha picture for each tile",
       camera_grid({.tile = tile, .width = 4032, .height = 3024, .alpha_layout = AlphaLayout::per_tile, .alpha = alpha}),
       HeifDecodeStart::primary, 4032, 3024, 96, 96 * tile_pixels, 4032 * 3024},
      {"12 megapixels with its thumbnail, for the preview",
       camera_grid({.tile = tile, .width = 4032, .height = 3024, .thumbnail = thumbnail}), HeifDecodeStart::preview,
       4032, 3024, 48, 48 * tile_pixels, 4032 * 3024, 320, 240},
      {"48 megapixels of 10 bits with its thumbnail, for the preview",
       camera_grid({.tile = deep_tile, .width = 8064, .height = 6048, .thumbnail = thumbnail}),
       HeifDecodeStart::preview, 8064, 6048, 192, 192 * tile_pixels, 8064 * 6048, 320, 240},
      // libheif pads a photo whose sides are not whole coding blocks and writes it as one larger tile.
      {"100 x 30, written by libheif", heic_bytes({.width = 100, .height = 30}), HeifDecodeStart::primary, 100, 30, 1,
       100 * 64, 100 * 30},
      {"640 x 480 with alpha and thumbnail, written by libheif",
       heic_bytes({.width = 640, .height = 480, .alpha = true, .thumbnail_box = 160}), HeifDecodeStart::preview, 640,
       480, 2, 2 * 640 * 480, 0, 160, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HeifDecodeCheck check = check_heif_decode(c.file, c.start);
    EXPECT_FALSE(check.fault.has_value()) << photo::heif_fault_reason(check);
    EXPECT_EQ(check.cost.largest_width, c.width);
    EXPECT_EQ(check.cost.largest_height, c.height);
    EXPECT_EQ(check.cost.coded_pictures, c.pictures);
    EXPECT_EQ(check.cost.coded_pixels, c.pixels);
    EXPECT_EQ(check.cost.canvas_pixels, c.canvas_pixels);
    EXPECT_EQ(check.thumbnail.has_value(), c.thumbnail_width != 0);
    if (check.thumbnail) {
      EXPECT_EQ(check.thumbnail->largest_width, c.thumbnail_width);
      EXPECT_EQ(check.thumbnail->largest_height, c.thumbnail_height);
    }
  }
}

// The reading takes lengths, counts and offsets from the file: every beginning of a photo and random
// changes to its bytes are read without reading outside them (the sanitizers watch) and end in a
// fault or in figures.
TEST(HeifDecodeCheck, EveryTruncationAndMutationOfAPhotoIsReadSafely) {
  const std::string photo = heic_bytes({.width = 128, .height = 96, .alpha = true, .thumbnail_box = 64});
  std::vector<std::string> files;
  for (size_t size = 0; size < photo.size(); ++size) files.push_back(photo.substr(0, size));
  std::mt19937 rng(20261218);
  for (int round = 0; round < 4000; ++round) {
    std::string changed = photo;
    for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips) changed[rng() % changed.size()] = char(rng());
    files.push_back(std::move(changed));
  }
  int passed = 0;
  for (const std::string& file : files) {
    const HeifDecodeCheck check = check_heif_decode(file, HeifDecodeStart::preview);
    if (!check.fault) ++passed;
  }
  EXPECT_GT(passed, 0);  // some changes leave a readable photo, so the whole reading ran
  EXPECT_FALSE(check_heif_decode(photo, HeifDecodeStart::preview).fault.has_value());
}

}  // namespace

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

// A camera's photo: a grid of 512 x 512 tiles, each its own item, covering the canvas with the last
// row and column cut, with an EXIF item and, when asked, a thumbnail.
std::string camera_grid(const HevcTile& tile, uint32_t width, uint32_t height, const HevcTile* thumbnail = nullptr) {
  const uint32_t columns = (width + 511) / 512, rows = (height + 511) / 512;
  std::vector<ItemSpec> items{{1, "grid", be(0, 1) + be(0, 1) + be(rows - 1, 1) + be(columns - 1, 1) + be(width, 2) +
                                              be(height, 2),
                               true, {ispe_box(width, height)}}};
  std::vector<ReferenceSpec> references{{"dimg", 1, {}}};
  for (uint32_t i = 0; i < rows * columns; ++i) {
    items.push_back(coded_item(2 + i, tile));
    references[0].to.push_back(2 + i);
  }
  const auto id = static_cast<uint32_t>(items.size() + 1);
  items.push_back({id, "Exif", std::string(4, '\0') + "II*" + std::string(5, '\0'), false, {}});
  references.push_back({"cdsc", id, {1}});
  if (thumbnail) {
    items.push_back(coded_item(id + 1, *thumbnail));
    references.push_back({"thmb", id + 1, {1}});
  }
  return heif_file(1, items, references);
}

// The photos cameras and libheif write pass, with what their decode makes: the canvas as the largest
// picture, every tile decoded once (a padded tile at its coded size), an alpha picture beside the
// photo, and a thumbnail counted as a decode of its own.
TEST(HeifDecodeCheck, CameraPhotosPassWithWhatTheirDecodeMakes) {
  const HevcTile tile = coded_tile({.width = 512, .height = 512});
  const HevcTile thumbnail = coded_tile({.width = 320, .height = 240});
  const struct {
    const char* name;
    std::string file;
    HeifDecodeStart start;
    uint64_t width, height, pictures, pixels;
  } cases[] = {
      {"12 megapixels in 8 x 6 tiles", camera_grid(tile, 4032, 3024), HeifDecodeStart::primary, 4032, 3024, 48,
       48 * 512 * 512},
      {"48 megapixels in 16 x 12 tiles", camera_grid(tile, 8064, 6048), HeifDecodeStart::primary, 8064, 6048, 192,
       192 * 512 * 512},
      {"with its thumbnail, for the preview", camera_grid(tile, 4032, 3024, &thumbnail),
       HeifDecodeStart::primary_and_thumbnails, 4032, 3024, 48, 48 * 512 * 512},
      // libheif pads a photo whose sides are not whole coding blocks and writes it as one larger tile.
      {"100 x 30, written by libheif", heic_bytes({.width = 100, .height = 30}), HeifDecodeStart::primary, 100, 30, 1,
       100 * 64},
      {"640 x 480 with alpha and thumbnail, written by libheif",
       heic_bytes({.width = 640, .height = 480, .alpha = true, .thumbnail_box = 160}),
       HeifDecodeStart::primary_and_thumbnails, 640, 480, 2, 2 * 640 * 480},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HeifDecodeCheck check = check_heif_decode(c.file, c.start);
    EXPECT_FALSE(check.fault.has_value()) << int(*check.fault);
    EXPECT_EQ(check.cost.largest_width, c.width);
    EXPECT_EQ(check.cost.largest_height, c.height);
    EXPECT_EQ(check.cost.coded_pictures, c.pictures);
    EXPECT_EQ(check.cost.coded_pixels, c.pixels);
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
    const HeifDecodeCheck check = check_heif_decode(file, HeifDecodeStart::primary_and_thumbnails);
    if (!check.fault) ++passed;
  }
  EXPECT_GT(passed, 0);  // some changes leave a readable photo, so the whole reading ran
  EXPECT_FALSE(check_heif_decode(photo, HeifDecodeStart::primary_and_thumbnails).fault.has_value());
}

}  // namespace

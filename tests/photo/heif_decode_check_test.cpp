// What decoding a HEIF photo would make, worked out from its boxes and coded pictures: the figures of
// the photos cameras write, and hostile bytes read safely.
#include "photo/heif_decode_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../transfer/heic_fixtures.h"

// x265 (the fixtures' encoder, not the code under test) leaks a few frame buffers per encoder.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace {

using namespace heic_fixtures;
using photo::check_heif_decode;
using photo::HeifDecodeCheck;
using photo::HeifDecodeStart;

// `tile` with the chroma samples of its sequence parameter set declared `bits` deep and its luma samples
// as they were, a picture no encoder here writes (and libheif does not decode). The set's bits are
// rewritten from its chroma depth on, its emulation prevention bytes taken out and put back.
HevcTile with_chroma_depth(HevcTile tile, int bits) {
  const auto rewritten = [bits](const std::string& unit) {
    std::vector<bool> in;
    for (size_t i = 0, zeros = 0; i < unit.size(); ++i) {
      const auto byte = static_cast<unsigned char>(unit[i]);
      if (zeros >= 2 && byte == 3) {
        zeros = 0;
        continue;
      }
      zeros = byte == 0 ? zeros + 1 : 0;
      for (int b = 7; b >= 0; --b) in.push_back(((byte >> b) & 1) != 0);
    }
    size_t at = 0;
    const auto read = [&](int count) {
      uint64_t value = 0;
      for (int i = 0; i < count; ++i) value = (value << 1) | in.at(at++);
      return value;
    };
    const auto exp_golomb = [&] {
      int zeros = 0;
      while (!in.at(at++)) ++zeros;
      return (uint64_t{1} << zeros) - 1 + read(zeros);
    };
    read(16 + 4);  // unit header, video parameter set
    if (read(3) != 0) throw std::invalid_argument("with_chroma_depth takes a set of one sub-layer");
    read(1 + 96);  // the general profile and level
    exp_golomb();  // its id
    if (exp_golomb() == 3) read(1);  // chroma format, separate planes
    exp_golomb();                    // width and height
    exp_golomb();
    if (read(1) != 0)
      for (int side = 0; side < 4; ++side) exp_golomb();  // conformance window
    exp_golomb();                                          // luma depth
    const size_t chroma_at = at;
    exp_golomb();
    std::vector<bool> out(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(chroma_at));
    const uint64_t code = static_cast<uint64_t>(bits - 8) + 1;
    int length = 0;
    while ((code >> (length + 1)) != 0) ++length;
    out.insert(out.end(), static_cast<size_t>(length), false);
    for (int b = length; b >= 0; --b) out.push_back(((code >> b) & 1) != 0);
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(at), in.end());
    // The set ends in a stop bit and zero bits to a whole byte; the bits moved, so it is ended again.
    while (!out.back()) out.pop_back();
    while (out.size() % 8 != 0) out.push_back(false);
    std::string escaped;
    for (size_t i = 0, zeros = 0; i < out.size(); i += 8) {
      unsigned byte = 0;
      for (size_t b = 0; b < 8; ++b) byte = (byte << 1) | out[i + b];
      if (zeros >= 2 && byte <= 3) {
        escaped += '\3';
        zeros = 0;
      }
      escaped += static_cast<char>(byte);
      zeros = byte == 0 ? zeros + 1 : 0;
    }
    return escaped;
  };
  std::vector<std::string> units = configuration_units(tile.hvcc);
  for (std::string& unit : units)
    if (unit_type(unit) == 33) unit = rewritten(unit);
  tile.hvcc = configuration_with(tile.hvcc, units);
  return tile;
}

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

// The deepest samples are the luma or the chroma samples, whichever are deeper.
TEST(HeifDecodeCheck, TheDeepestSamplesAreLumaOrChromaSamples) {
  const HevcTile picture = coded_tile({.width = 128, .height = 64});
  const HevcTile deep_picture = coded_tile({.width = 128, .height = 64, .bit_depth = 10});
  const struct {
    const char* name;
    HevcTile picture;
    uint64_t bits;
  } cases[] = {
      {"8-bit luma, 10-bit chroma", with_chroma_depth(picture, 10), 10},
      {"8-bit luma, 12-bit chroma", with_chroma_depth(picture, 12), 12},
      {"10-bit luma, 8-bit chroma", with_chroma_depth(deep_picture, 8), 10},
  };
  // Rewritten at the depths they have, the sets are as they were.
  EXPECT_EQ(configuration_units(with_chroma_depth(picture, 8).hvcc), configuration_units(picture.hvcc));
  EXPECT_EQ(configuration_units(with_chroma_depth(deep_picture, 10).hvcc), configuration_units(deep_picture.hvcc));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = heif_file(1, {coded_item(1, c.picture)}, {});
    const HeifDecodeCheck check = check_heif_decode(file, HeifDecodeStart::primary);
    ASSERT_FALSE(check.fault.has_value()) << photo::heif_fault_reason(check);
    EXPECT_EQ(check.cost.deepest_bits, c.bits);
  }
}

// libheif copies a coded item's first configuration before its data, once for each such item, however
// many items share it, and only for coded items. The copies in all are named in the refusal, whichever
// way the items share their configurations, and one of 200,000 small units in several arrays is counted
// as one of a few large units is.
TEST(HeifDecodeCheck, TheConfigurationCopiedForEachCodedItemIsCountedForEachOfThem) {
  const HevcTile tile = coded_tile({.width = 64, .height = 64});
  // `tile`'s configuration with `copies` filler units of `size` bytes after its own units, and the
  // bytes libheif copies of it: each unit and its 4-byte length.
  const auto configuration = [&tile](size_t copies, size_t size) {
    std::vector<std::string> units = configuration_units(tile.hvcc);
    units.insert(units.end(), copies, filler_unit(size));
    uint64_t bytes = 0;
    for (const std::string& unit : units) bytes += 4 + unit.size();
    return std::make_pair(box("hvcC", configuration_with(tile.hvcc, units)), bytes);
  };
  const auto [large, large_bytes] = configuration(2, 50'000);
  const auto [other, other_bytes] = configuration(1, 50'000);
  const auto [small_units, small_units_bytes] = configuration(200'000, 2);
  // `count` coded items from id `first` on, each with the tile's data and `configurations`.
  const auto items_with = [&tile](uint32_t first, uint32_t count, std::vector<std::string> configurations,
                                  const std::string& type = "hvc1") {
    std::vector<ItemSpec> items;
    for (uint32_t id = first; id < first + count; ++id) {
      std::vector<std::string> properties = configurations;
      properties.push_back(ispe_box(64, 64));
      items.push_back({id, type, tile.data, false, properties});
    }
    return items;
  };
  const auto joined = [](std::vector<ItemSpec> a, const std::vector<ItemSpec>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const struct {
    const char* name;
    std::vector<ItemSpec> items;
    uint64_t copied;
  } cases[] = {
      {"30 items share one configuration, 20 another", joined(items_with(1, 30, {large}), items_with(31, 20, {other})),
       30 * large_bytes + 20 * other_bytes},
      {"items with two configurations each, the first copied",
       joined(items_with(1, 30, {large, other}), items_with(31, 20, {other, large})),
       30 * large_bytes + 20 * other_bytes},
      {"items that are no coded pictures, not copied",
       joined(items_with(1, 30, {large}), items_with(31, 200, {other}, "Exif")), 30 * large_bytes},
      {"10 items share a configuration of small units", items_with(1, 10, {small_units}), 10 * small_units_bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = heif_file(1, c.items, {});
    const HeifDecodeCheck check = check_heif_decode(file, HeifDecodeStart::primary);
    EXPECT_EQ(check.fault, photo::HeifFault::repeated_configuration);
    EXPECT_EQ(check.found, c.copied);
    EXPECT_EQ(check.allowed, file.size() + photo::kMaxHeifConfigurationBytes);
  }
  // Copies that keep within the file's size and 2 MiB pass.
  EXPECT_FALSE(check_heif_decode(heif_file(1, items_with(1, 20, {large}), {}), HeifDecodeStart::primary).fault);
}

// Each tile decodes the units of the configuration it shares with the others before those of its own
// data: a picture's parameter sets are its configuration's and its data's, counted for each tile alone.
TEST(HeifDecodeCheck, TilesThatShareAConfigurationAreEachHeldToTheLimitsWithIt) {
  const HevcTile tile = coded_tile({.width = 64, .height = 64});
  const std::vector<std::string> settings = configuration_units(tile.hvcc);
  const std::string pps =
      *std::find_if(settings.begin(), settings.end(), [](const std::string& u) { return unit_type(u) == 34; });
  // The tile's data after `copies` more copies of its picture parameter set.
  const auto data_after = [&](size_t copies) {
    std::vector<std::string> units = data_units(tile.data);
    units.insert(units.begin(), copies, pps);
    return data_of(units);
  };
  const uint64_t limit = photo::kMaxHevcParameterSets;
  const uint64_t within = limit - settings.size();  // the most copies a tile's data may add
  // A grid of 40 tiles in a row, each with `copies` more copies, the last with `last_copies`.
  const auto grid_of_tiles = [&](size_t copies, size_t last_copies) {
    const uint32_t tiles = 40;
    const std::string grid = be(0, 1) + be(0, 1) + be(0, 1) + be(tiles - 1, 1) + be(64 * tiles, 2) + be(64, 2);
    std::vector<ItemSpec> items{{1, "grid", grid, true, {ispe_box(64 * tiles, 64)}}};
    std::vector<ReferenceSpec> references{{"dimg", 1, {}}};
    for (uint32_t i = 0; i < tiles; ++i) {
      items.push_back(coded_item(2 + i, {tile.hvcc, data_after(i + 1 == tiles ? last_copies : copies), 64, 64}));
      references[0].to.push_back(2 + i);
    }
    return heif_file(1, items, references);
  };
  const HeifDecodeCheck passing = check_heif_decode(grid_of_tiles(within, within), HeifDecodeStart::primary);
  EXPECT_FALSE(passing.fault.has_value()) << photo::heif_fault_reason(passing);
  EXPECT_EQ(passing.cost.coded_pictures, 40u);
  const HeifDecodeCheck refused = check_heif_decode(grid_of_tiles(0, within + 1), HeifDecodeStart::primary);
  EXPECT_EQ(refused.fault, photo::HeifFault::too_many_parameter_sets);
  EXPECT_EQ(refused.found, limit + 1);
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

// What decoding a HEIF photo would make, worked out from its boxes and coded pictures: the figures of
// the photos cameras write, and hostile bytes read safely.
#include "photo/heif_decode_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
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
using photo::HeifPictureSize;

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

// The picture libheif delivers from the file's primary image as the JPEG copy decodes it: with
// heif_decode_image, in interleaved RGB of 8 bits, its transformations applied; empty when libheif
// fails to read the file or to decode the image.
std::optional<HeifPictureSize> libheif_delivers(const std::string& file) {
  const std::unique_ptr<heif_context, void (*)(heif_context*)> context(heif_context_alloc(), heif_context_free);
  const heif_error read = heif_context_read_from_memory_without_copy(context.get(), file.data(), file.size(), nullptr);
  if (read.code != heif_error_Ok) return std::nullopt;
  heif_image_handle* raw_handle = nullptr;
  if (heif_context_get_primary_image_handle(context.get(), &raw_handle).code != heif_error_Ok) return std::nullopt;
  const std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle(raw_handle,
                                                                                      heif_image_handle_release);
  const std::unique_ptr<heif_decoding_options, void (*)(heif_decoding_options*)> options(
      heif_decoding_options_alloc(), heif_decoding_options_free);
  options->convert_hdr_to_8bit = 1;
  options->strict_decoding = 1;
  heif_image* raw_image = nullptr;
  if (heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, options.get())
          .code != heif_error_Ok)
    return std::nullopt;
  const std::unique_ptr<heif_image, void (*)(const heif_image*)> image(raw_image, heif_image_release);
  return HeifPictureSize{static_cast<uint64_t>(heif_image_get_width(raw_image, heif_channel_interleaved)),
                         static_cast<uint64_t>(heif_image_get_height(raw_image, heif_channel_interleaved))};
}

// A picture's size as a failed expectation shows it.
std::string describe(const std::optional<HeifPictureSize>& size) {
  return size ? std::to_string(size->width) + " x " + std::to_string(size->height) : "no picture";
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

// The picture the JPEG copy's decode delivers is the one libheif delivers, and the depth of the pictures
// it decodes is the depth the file was made with: photos libheif writes (one picture, or a grid of one
// padded tile for odd sides, turned and mirrored by their orientation), grids as cameras write them,
// and transformations written by hand, in the orders an item may list them.
TEST(HeifDecodeCheck, TheDeliveredPictureIsTheOneLibheifDecodes) {
  const HevcTile tile = coded_tile({.width = 512, .height = 512});
  const HevcTile deep_tile = coded_tile({.width = 512, .height = 512, .bit_depth = 10});
  const HevcTile small = coded_tile({.width = 128, .height = 128});
  const HevcTile wide = coded_tile({.width = 128, .height = 64});
  const HevcTile deep_wide = coded_tile({.width = 128, .height = 64, .bit_depth = 10});
  const HevcTile alpha = coded_grey_tile(512, 512);
  // `wide` (or `picture`) as the primary image with `properties` after its own.
  const auto transformed = [&wide](std::vector<std::string> properties, const HevcTile* picture = nullptr) {
    return heif_file(1, {coded_item(1, picture ? *picture : wide, std::move(properties))}, {});
  };
  const std::string centred = clap_box({100, 1, 50, 1, 0, 1, 0, 1});
  struct Case {
    std::string name;
    std::string file;
    uint64_t bits;
  };
  std::vector<Case> cases = {
      {"64 x 64, written by libheif", heic_bytes({.width = 64, .height = 64}), 8},
      {"640 x 480, written by libheif", heic_bytes({.width = 640, .height = 480}), 8},
      {"10 bits, written by libheif", heic_bytes({.width = 640, .height = 480, .bit_depth = 10}), 10},
      {"with alpha, written by libheif", heic_bytes({.width = 640, .height = 480, .alpha = true}), 8},
      {"odd sides, written by libheif as a padded tile", heic_bytes({.width = 101, .height = 77}), 8},
      {"3 x 5, written by libheif as a padded tile", heic_bytes({.width = 3, .height = 5}), 8},
      {"12 megapixels in 8 x 6 tiles", camera_grid({.tile = tile, .width = 4032, .height = 3024}), 8},
      {"a grid whose canvas is smaller than its tiles", camera_grid({.tile = tile, .width = 1000, .height = 700}), 8},
      {"a grid of odd sides", camera_grid({.tile = small, .width = 301, .height = 199}), 8},
      {"a grid with an alpha grid",
       camera_grid({.tile = tile, .width = 1000, .height = 700, .alpha_layout = AlphaLayout::grid, .alpha = alpha}), 8},
      {"a 10-bit grid with an 8-bit alpha grid",
       camera_grid(
           {.tile = deep_tile, .width = 1000, .height = 700, .alpha_layout = AlphaLayout::grid, .alpha = alpha}),
       10},
      {"a grid turned a quarter and cropped",
       camera_grid({.tile = small, .width = 301, .height = 199, .properties = {irot_box(90), centred}}), 8},
      {"an overlay",
       overlay_with_alpha(coded_tile({.width = 64, .height = 64}), coded_grey_tile(64, 64), 8, 4, 100, 90), 8},
      {"a quarter turn", transformed({irot_box(90)}), 8},
      {"a half turn", transformed({irot_box(180)}), 8},
      {"three quarters of a turn", transformed({irot_box(270)}), 8},
      {"a quarter turn of 10 bits", transformed({irot_box(90)}, &deep_wide), 10},
      {"a mirror about one axis", transformed({imir_box(0)}), 8},
      {"a mirror about the other", transformed({imir_box(1)}), 8},
      {"a centred aperture", transformed({centred}), 8},
      {"an off-centre aperture", transformed({clap_box({100, 1, 50, 1, 10, 1, -5, 1})}), 8},
      {"an aperture of fractions", transformed({clap_box({101, 2, 33, 1, 1, 3, -1, 3})}), 8},
      {"an aperture partly outside the picture", transformed({clap_box({100, 1, 50, 1, 40, 1, 20, 1})}), 8},
      {"an aperture larger than the picture", transformed({clap_box({300, 1, 300, 1, 0, 1, 0, 1})}), 8},
      {"an aperture larger than the picture, off-centre", transformed({clap_box({300, 1, 300, 1, 50, 1, 20, 1})}), 8},
      // libheif halves the terms of a fraction while its denominator passes 65,536.
      {"an aperture of fractions libheif halves",
       transformed({clap_box({8388738, 65537, 50, 1, 65535, 65537, 0, 1})}), 8},
      // and then while its numerator does, but only while its denominator is above 1.
      {"an aperture wider than 65,536 pixels", transformed({clap_box({200000, 1, 50, 1, 0, 1, 0, 1})}), 8},
      {"an aperture of 10 bits", transformed({centred}, &deep_wide), 10},
      {"an aperture, then a quarter turn", transformed({centred, irot_box(90)}), 8},
      {"a quarter turn, then an aperture", transformed({irot_box(90), centred}), 8},
      {"a mirror, an aperture and three quarters of a turn",
       transformed({imir_box(1), clap_box({99, 1, 41, 1, -7, 2, 3, 1}), irot_box(270)}), 8},
      // A derived image delivers what the image it refers to delivers, then turns it itself.
      {"a derived image, turned, of a cropped picture",
       heif_file(1, {{1, "iden", "", false, {ispe_box(50, 100), irot_box(90)}}, coded_item(2, wide, {centred})},
                 {{"dimg", 1, {2}}}),
       8},
  };
  for (const auto orientation : {heif_orientation_flip_horizontally, heif_orientation_rotate_180,
                                 heif_orientation_flip_vertically, heif_orientation_rotate_90_cw_then_flip_horizontally,
                                 heif_orientation_rotate_90_cw, heif_orientation_rotate_90_cw_then_flip_vertically,
                                 heif_orientation_rotate_270_cw})
    cases.push_back({"odd sides of orientation " + std::to_string(orientation),
                     heic_bytes({.width = 101, .height = 77, .orientation = orientation}), 8});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeifDecodeCheck check = check_heif_decode(c.file, HeifDecodeStart::primary);
    ASSERT_FALSE(check.fault.has_value()) << photo::heif_fault_reason(check);
    const std::optional<HeifPictureSize> decoded = libheif_delivers(c.file);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(describe(check.cost.delivered), describe(decoded));
    EXPECT_EQ(check.cost.deepest_bits, c.bits);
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

// An aperture's columns and rows are worked out in libheif's fractions, rounded and clamped as libheif
// does: apertures of random fractions, some larger than the picture or off it, before or after a
// quarter turn, crop the picture to what libheif delivers, or deliver nothing where libheif fails.
TEST(HeifDecodeCheck, AperturesCropAsLibheifCropsThem) {
  const HevcTile picture = coded_tile({.width = 128, .height = 64});
  std::mt19937 rng(20261219);
  const auto between = [&rng](int64_t low, int64_t high) {
    return low + static_cast<int64_t>(rng() % static_cast<uint32_t>(high - low + 1));
  };
  int delivered = 0, refused = 0;
  for (int round = 0; round < 300; ++round) {
    const std::string aperture = clap_box({between(0, 300), between(1, 8), between(0, 160), between(1, 8),
                                           between(-400, 400), between(1, 8), between(-200, 200), between(1, 8)});
    std::vector<std::string> properties{aperture};
    if (round % 3 == 1) properties.insert(properties.begin(), irot_box(90));
    if (round % 3 == 2) properties.push_back(irot_box(270));
    const std::string file = heif_file(1, {coded_item(1, picture, properties)}, {});
    const HeifDecodeCheck check = check_heif_decode(file, HeifDecodeStart::primary);
    ASSERT_FALSE(check.fault.has_value()) << photo::heif_fault_reason(check);
    const std::optional<HeifPictureSize> decoded = libheif_delivers(file);
    ASSERT_EQ(describe(check.cost.delivered), describe(decoded)) << "round " << round;
    ++(decoded ? delivered : refused);
  }
  // Both ways were taken often.
  EXPECT_GT(delivered, 50);
  EXPECT_GT(refused, 10);
}

// Where libheif delivers no picture the check names none, and where it cannot follow libheif's
// arithmetic it names none either; it refuses none of these files.
TEST(HeifDecodeCheck, NoPictureIsNamedWhereLibheifDeliversNoneOrTheCheckCannotTell) {
  const HevcTile wide = coded_tile({.width = 128, .height = 64});
  const HevcTile deep_wide = coded_tile({.width = 128, .height = 64, .bit_depth = 10});
  const auto transformed = [](const HevcTile& picture, std::vector<std::string> properties) {
    return heif_file(1, {coded_item(1, picture, std::move(properties))}, {});
  };
  const std::string grid = be(0, 1) + be(0, 1) + be(0, 1) + be(1, 1) + be(256, 2) + be(64, 2);  // 1 x 2 tiles
  // An overlay of `wide` on a canvas of 200 x 100, its data of `version` holding `places` places.
  const auto overlay = [&wide](int version, int places) {
    std::string data = be(static_cast<uint64_t>(version), 1) + be(0, 1) + be(0, 8) + be(200, 2) + be(100, 2);
    for (int i = 0; i < places; ++i) data += be(10, 2) + be(20, 2);
    return heif_file(1, {{1, "iovl", data, true, {ispe_box(200, 100)}}, coded_item(2, wide)}, {{"dimg", 1, {2}}});
  };
  const struct {
    const char* name;
    std::string file;
    bool libheif_fails;  // else libheif delivers a picture the check does not work out
  } cases[] = {
      {"two turns of one item", transformed(wide, {irot_box(90), irot_box(90)}), true},
      {"two mirrors of one item", transformed(wide, {imir_box(0), imir_box(1)}), true},
      {"two apertures of one item", transformed(wide, {clap_box({100, 1, 50, 1, 0, 1, 0, 1}),
                                                        clap_box({90, 1, 40, 1, 0, 1, 0, 1})}), true},
      {"a mirror of 10 bits", transformed(deep_wide, {imir_box(0)}), true},
      {"an aperture off the picture", transformed(wide, {clap_box({10, 1, 10, 1, 500, 1, 0, 1})}), true},
      {"an aperture of no width", transformed(wide, {clap_box({0, 1, 10, 1, -64, 1, 0, 1})}), true},
      {"a derived image of two images",
       heif_file(1, {{1, "iden", "", false, {ispe_box(128, 64)}}, coded_item(2, wide), coded_item(3, wide)},
                 {{"dimg", 1, {2, 3}}}),
       true},
      {"a grid of fewer tiles than it has places",
       heif_file(1, {{1, "grid", grid, true, {ispe_box(256, 64)}}, coded_item(2, wide)}, {{"dimg", 1, {2}}}), true},
      {"an overlay of another version", overlay(1, 1), true},
      {"an overlay lacking the place of its input", overlay(0, 0), true},
      // An offset of 2^31 - 1 thirds is halved to 1,073,741,823 whole pixels, whose sum with the
      // picture's half width passes 32 bits in libheif's arithmetic.
      {"an aperture whose arithmetic passes 32 bits",
       transformed(wide, {clap_box({100, 1, 50, 1, 2147483647, 3, 0, 1})}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HeifDecodeCheck check = check_heif_decode(c.file, HeifDecodeStart::primary);
    EXPECT_FALSE(check.fault.has_value()) << photo::heif_fault_reason(check);
    EXPECT_EQ(describe(check.cost.delivered), "no picture");
    if (c.libheif_fails) {
      EXPECT_EQ(describe(libheif_delivers(c.file)), "no picture");
    }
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
// fault or in figures. One photo is as libheif writes it; one a grid turned, mirrored and cropped.
TEST(HeifDecodeCheck, EveryTruncationAndMutationOfAPhotoIsReadSafely) {
  const std::string photos[] = {
      heic_bytes({.width = 128, .height = 96, .alpha = true, .thumbnail_box = 64}),
      camera_grid({.tile = coded_tile({.width = 64, .height = 64}), .width = 120, .height = 100,
                   .properties = {irot_box(90), imir_box(0), clap_box({100, 1, 90, 1, -3, 2, 1, 1})}}),
  };
  for (const std::string& photo : photos) {
    std::vector<std::string> files;
    for (size_t size = 0; size < photo.size(); ++size) files.push_back(photo.substr(0, size));
    std::mt19937 rng(20261218);
    for (int round = 0; round < 4000; ++round) {
      std::string changed = photo;
      for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips)
        changed[rng() % changed.size()] = char(rng());
      files.push_back(std::move(changed));
    }
    int passed = 0;
    for (const std::string& file : files) {
      const HeifDecodeCheck check = check_heif_decode(file, HeifDecodeStart::preview);
      if (!check.fault) ++passed;
    }
    EXPECT_GT(passed, 0);  // some changes leave a readable photo, so the whole reading ran
    const HeifDecodeCheck check = check_heif_decode(photo, HeifDecodeStart::preview);
    EXPECT_FALSE(check.fault.has_value());
    EXPECT_TRUE(check.cost.delivered.has_value());
  }
}

}  // namespace

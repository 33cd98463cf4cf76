// varnelo-bench previewset DIR: the photos the preview and convert benchmarks decode, written into DIR
// (which must not exist yet): ordinary camera photos and the hostile files, each small on disk but
// large or slow to decode. Prints {"files": N}.
//   camera.jpg              4032 x 3024 baseline JPEG
//   camera.heic             4032 x 3024 HEIC with a 320-pixel thumbnail, as a phone writes it
//   grid-12mp.heic          4032 x 3024 HEIC as a grid of 8 x 6 tiles of 512 x 512, as an iPhone writes
//                           its 12-megapixel photos
//   grid-48mp.heic          8064 x 6048 HEIC as a grid of 16 x 12 such tiles, an iPhone's 48 megapixels
//   grid-48mp-10bit.heic    the same with 10-bit tiles, as an iPhone writes its 48-megapixel HDR photos
//   declares-64-codes-16000.heic  a HEIC whose image reports 64 x 64 pixels and is coded at 16000 x 16000
//   declares-64-codes-8192.heic   the same coded at 8192 x 8192
//   grid-100x100-tiles.heic a 6400 x 6400 HEIC as a grid of 100 x 100 tiles of 64 x 64, each its own item
//   items-20000.heic        a 64 x 64 HEIC among 20,000 items
//   large-tiles.heic        a 4160 x 11520 grid whose 180 rows are each a 4096 x 4096 tile and a 64 x 64
//                           one (3 gigapixels of tiles)
//   compressed-xmp.heic     a 64 x 64 HEIC whose XMP is 600 MiB of zeros, deflated
//   zeros-rgba16.png        10000 x 10000 16-bit RGBA PNG of zeros
//   zeros-rgb8.png          10000 x 10000 8-bit RGB PNG of zeros
//   grid-19x19-10bit.heic   a grid of 19 x 19 references to one 512 x 512 10-bit tile
//   progressive-cmyk.jpg    10000 x 10000 progressive CMYK JPEG
//   scans-1000.jpg          10000 x 10000 progressive grey JPEG of 1,000 end-of-band scans
//   scans-10000.jpg         the same with 10,000 scans
// and the most costly files the preview's caps still let through (kMaxPreviewDecodedBytes, 144 MiB;
// kMaxPreviewJpegScans, 100):
//   limit-rgb8.png          7000 x 7000 8-bit RGB PNG of zeros (140 MiB decoded)
//   limit-rgba16.png        4300 x 4300 16-bit RGBA PNG of zeros (141 MiB)
//   limit-grid-8bit.heic    a grid of 13 x 13 references to one 512 x 512 8-bit tile (127 MiB)
//   limit-grid-10bit.heic   a grid of 9 x 9 references to one 512 x 512 10-bit tile (121 MiB)
//   limit-scans.jpg         8600 x 8600 progressive grey JPEG of 100 scans (141 MiB of coefficients)
//   limit-cmyk.jpg          4300 x 4300 progressive CMYK JPEG of 100 scans (141 MiB of coefficients)
//   limit-grid-tiles.heic   a 2048 x 1024 HEIC as a grid of 32 x 16 tiles of 64 x 64, each its own item
//                           (kMaxHeifCodedPictures, 512)
// and the photos the HEIF check once let through:
//   grid-32x32-tiles.heic   a 2048 x 2048 HEIC as a grid of 32 x 32 tiles of 64 x 64, each its own item
//   grid-12mp-alpha.heic    grid-12mp.heic with an alpha picture, a grid of its own of 8-bit grey tiles
//   grid-48mp-10bit-thumbnail.heic  grid-48mp.heic of 10-bit tiles, with a 320 x 240 thumbnail
//   tile-alpha-10-8.heic    a 1024 x 1024 grid of 10-bit tiles of 512 x 512, each with an 8-bit alpha
//                           picture of its own (libheif 1.15 writes past its heap pasting them)
//   overlay-alpha-left.heic a 64 x 64 overlay of one picture with alpha placed 56 pixels left of the
//                           canvas (libheif 1.15 writes past its heap)
//   inter-8-references.heic a 4032 x 3024 P picture coded from 8 pictures the file lacks
//   parameter-sets-10000.heic  a 4032 x 3024 picture with 10,000 copies of its picture parameter set
//   filler-7m.heic          a 64 x 64 picture followed by 7 million filler units (42 MB)
//   shared-configuration.heic  2,001 pictures sharing one configuration of 1.7 MB, 2,000 of them
//                           describing the primary one ("cdsc")
//   primary-thumbnail.heic  a 64 x 64 primary picture that is the thumbnail of a picture reporting
//                           64 x 64 pixels, coded at 16000 x 16000
// and the photos the HEIF check itself once took seconds over, reading a configuration again for each
// picture that shares it:
//   shared-small-units.heic shared-configuration.heic with one configuration of 2 MiB in 524,000 units
//                           of 2 bytes
//   shared-empty-units.heic a 3200 x 2560 grid of 2,000 tiles of 64 x 64 sharing one configuration of a
//                           million empty units (which libheif drops)
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "bench.h"
#include "support/scratch.h"
#include "transfer/heic_fixtures.h"
#include "window/hostile_pictures.h"
#include "window/picture_fixtures.h"

namespace {

// The photos the HEIF check once let through (see the list above); `huge` is a picture of 16000 x 16000.
void write_hostile_heics(const std::filesystem::path& root, const heic_fixtures::HevcTile& huge) {
  using namespace heic_fixtures;
  using test_support::write_file;
  auto at = [&](const char* name) { return (root / name).string(); };
  const HevcTile tile = coded_tile({.width = 512, .height = 512});
  const HevcTile deep_tile = coded_tile({.width = 512, .height = 512, .bit_depth = 10});
  const HevcTile tile64 = coded_tile({.width = 64, .height = 64});
  write_file(at("grid-12mp-alpha.heic"), camera_grid({.tile = tile, .width = 4032, .height = 3024,
                                                      .alpha_layout = AlphaLayout::grid,
                                                      .alpha = coded_grey_tile(512, 512)}));
  write_file(at("grid-48mp-10bit-thumbnail.heic"),
             camera_grid({.tile = deep_tile, .width = 8064, .height = 6048,
                          .thumbnail = coded_tile({.width = 320, .height = 240})}));
  write_file(at("tile-alpha-10-8.heic"), camera_grid({.tile = deep_tile, .width = 1024, .height = 1024,
                                                      .alpha_layout = AlphaLayout::per_tile,
                                                      .alpha = coded_grey_tile(512, 512)}));
  write_file(at("overlay-alpha-left.heic"), overlay_with_alpha(tile64, coded_grey_tile(64, 64), -56, 0, 64, 64));
  write_file(at("inter-8-references.heic"), heif_file(1, {coded_item(1, coded_inter_picture(4032, 3024, 8))}, {}));

  const HevcTile photo = coded_tile({.width = 4032, .height = 3024});
  const std::vector<std::string> settings = configuration_units(photo.hvcc);
  std::vector<std::string> units = data_units(photo.data);
  for (const std::string& unit : settings)
    if (unit_type(unit) == 34) units.insert(units.begin(), 10'000, unit);
  write_file(at("parameter-sets-10000.heic"), declared_heic({photo.hvcc, data_of(units), 4032, 3024}, 4032, 3024));

  units = data_units(tile64.data);
  units.insert(units.end(), 7'000'000, filler_unit(2));
  write_file(at("filler-7m.heic"), declared_heic({tile64.hvcc, data_of(units), 64, 64}, 64, 64));

  // tile64's picture with its configuration and `copies` more units like `unit`.
  const auto with_units = [&tile64](size_t copies, const std::string& unit) {
    std::vector<std::string> configuration = configuration_units(tile64.hvcc);
    configuration.insert(configuration.end(), copies, unit);
    return HevcTile{configuration_with(tile64.hvcc, configuration), tile64.data, 64, 64};
  };
  // 2,001 items of `shared`, 2,000 of them describing the first.
  const auto shared_by_2001 = [](const HevcTile& shared) {
    std::vector<ItemSpec> items;
    std::vector<ReferenceSpec> references;
    for (uint32_t id = 1; id <= 2001; ++id) {
      items.push_back(coded_item(id, shared));
      if (id > 1) references.push_back({"cdsc", id, {1}});
    }
    return heif_file(1, items, references);
  };
  write_file(at("shared-configuration.heic"), shared_by_2001(with_units(28, filler_unit(60'000))));
  write_file(at("shared-small-units.heic"), shared_by_2001(with_units(524'000, filler_unit(2))));
  write_file(at("shared-empty-units.heic"),
             composed_heic({.declared_width = 3200, .declared_height = 2560, .canvas_width = 3200,
                            .canvas_height = 2560, .tile = with_units(1'000'000, ""), .rows = 40, .columns = 50,
                            .separate_tiles = true}));

  write_file(at("primary-thumbnail.heic"),
             heif_file(1, {coded_item(1, tile64), coded_item(2, reported_as(huge, 64, 64))}, {{"thmb", 1, {2}}}));
}

int run_previewset(const bench::Args& args) {
  const auto folders = bench::positional(args, {});
  if (folders.size() != 1) {
    std::fprintf(stderr, "usage: varnelo-bench previewset DIR\n");
    return 2;
  }
  const std::filesystem::path root = folders[0];
  if (std::filesystem::exists(root)) {
    std::fprintf(stderr, "previewset: %s exists; give a folder that does not exist yet\n", root.c_str());
    return 2;
  }
  std::filesystem::create_directories(root);
  if (VIPS_INIT("varnelo-bench") != 0) {
    std::fprintf(stderr, "previewset: libvips did not start\n");
    return 1;
  }
  using test_support::write_file;
  auto at = [&](const char* name) { return (root / name).string(); };

  picture_fixtures::save_jpeg(picture_fixtures::quadrant_picture(4032, 3024, {40, 90, 160}, {200, 60, 30}).get(),
                              at("camera.jpg"));
  heic_fixtures::write_heic(at("camera.heic"), {.width = 4032, .height = 3024, .thumbnail_box = 320});
  write_file(at("zeros-rgba16.png"), hostile_pictures::zero_png(10000, 10000, 16, 6));
  write_file(at("zeros-rgb8.png"), hostile_pictures::zero_png(10000, 10000, 8, 2));
  const auto tile = heic_fixtures::coded_tile({.width = 512, .height = 512, .bit_depth = 10});
  write_file(at("grid-19x19-10bit.heic"), hostile_pictures::repeated_tile_grid(tile, 19, 19));
  write_file(at("progressive-cmyk.jpg"), hostile_pictures::progressive_jpeg(10000, 10000, 4, 4));
  write_file(at("scans-1000.jpg"), hostile_pictures::progressive_jpeg(10000, 10000, 1, 1000));
  write_file(at("scans-10000.jpg"), hostile_pictures::progressive_jpeg(10000, 10000, 1, 10000));
  write_file(at("limit-rgb8.png"), hostile_pictures::zero_png(7000, 7000, 8, 2));
  write_file(at("limit-rgba16.png"), hostile_pictures::zero_png(4300, 4300, 16, 6));
  const auto tile8 = heic_fixtures::coded_tile({.width = 512, .height = 512});
  write_file(at("limit-grid-8bit.heic"), hostile_pictures::repeated_tile_grid(tile8, 13, 13));
  write_file(at("limit-grid-10bit.heic"), hostile_pictures::repeated_tile_grid(tile, 9, 9));
  write_file(at("limit-scans.jpg"), hostile_pictures::progressive_jpeg(8600, 8600, 1, 99));
  write_file(at("limit-cmyk.jpg"), hostile_pictures::progressive_jpeg(4300, 4300, 4, 99));

  const auto camera_tile = heic_fixtures::coded_tile({.width = 512, .height = 512});
  auto camera_grid = [&](uint32_t width, uint32_t height, const heic_fixtures::HevcTile& coded) {
    heic_fixtures::ComposedSpec spec;
    spec.tile = coded;
    spec.canvas_width = spec.declared_width = width;
    spec.canvas_height = spec.declared_height = height;
    spec.columns = (width + 511) / 512;
    spec.rows = (height + 511) / 512;
    spec.separate_tiles = true;
    return heic_fixtures::composed_heic(spec);
  };
  write_file(at("grid-12mp.heic"), camera_grid(4032, 3024, camera_tile));
  write_file(at("grid-48mp.heic"), camera_grid(8064, 6048, camera_tile));
  write_file(at("grid-48mp-10bit.heic"), camera_grid(8064, 6048, tile));
  const auto huge = heic_fixtures::coded_tile({.width = 16000, .height = 16000});
  write_file(at("declares-64-codes-16000.heic"), heic_fixtures::declared_heic(huge, 64, 64));
  write_file(at("declares-64-codes-8192.heic"),
             heic_fixtures::declared_heic(heic_fixtures::coded_tile({.width = 8192, .height = 8192}), 64, 64));
  const auto tile64 = heic_fixtures::coded_tile({.width = 64, .height = 64});
  write_file(at("grid-100x100-tiles.heic"), hostile_pictures::repeated_tile_grid(tile64, 100, 100, true));
  write_file(at("limit-grid-tiles.heic"), hostile_pictures::repeated_tile_grid(tile64, 16, 32, true));
  write_file(at("grid-32x32-tiles.heic"), hostile_pictures::repeated_tile_grid(tile64, 32, 32, true));
  write_file(at("items-20000.heic"), heic_fixtures::many_items_heic(tile64, 20000));
  write_file(at("large-tiles.heic"),
             heic_fixtures::rows_of_large_tiles(heic_fixtures::coded_tile({.width = 4096, .height = 4096}), tile64, 180));
  write_file(at("compressed-xmp.heic"), heic_fixtures::compressed_metadata_heic(tile64, size_t{600} << 20));
  write_hostile_heics(root, huge);
  const auto files = std::distance(std::filesystem::directory_iterator(root), std::filesystem::directory_iterator());
  std::printf("{\"files\": %td}\n", files);
  return 0;
}

const bench::Registrar reg("previewset", &run_previewset);

}  // namespace

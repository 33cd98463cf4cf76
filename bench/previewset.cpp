// varnelo-bench previewset DIR: the photos the preview benchmark decodes, written into DIR (which must
// not exist yet): two ordinary camera photos and the hostile files, each small on disk but large or
// slow to decode. Prints {"files": N}.
//   camera.jpg              4032 x 3024 baseline JPEG
//   camera.heic             4032 x 3024 HEIC with a 320-pixel thumbnail, as a phone writes it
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
//   limit-grid-tiny.heic    a grid of 255 x 255 references to one 16 x 16 tile (48 MiB)
//   limit-scans.jpg         8600 x 8600 progressive grey JPEG of 100 scans (141 MiB of coefficients)
//   limit-cmyk.jpg          4300 x 4300 progressive CMYK JPEG of 100 scans (141 MiB of coefficients)
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench.h"
#include "support/scratch.h"
#include "transfer/heic_fixtures.h"
#include "window/hostile_pictures.h"
#include "window/picture_fixtures.h"

namespace {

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
  const auto tiny = heic_fixtures::coded_tile({.width = 16, .height = 16});
  write_file(at("limit-grid-tiny.heic"), hostile_pictures::repeated_tile_grid(tiny, 255, 255));
  write_file(at("limit-scans.jpg"), hostile_pictures::progressive_jpeg(8600, 8600, 1, 99));
  write_file(at("limit-cmyk.jpg"), hostile_pictures::progressive_jpeg(4300, 4300, 4, 99));
  std::printf("{\"files\": 15}\n");
  return 0;
}

const bench::Registrar reg("previewset", &run_previewset);

}  // namespace

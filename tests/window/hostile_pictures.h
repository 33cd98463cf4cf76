// Small files that decode into very large or very slow pictures, written at run time in milliseconds:
// PNG files of zeros, progressive JPEG files whose scans hold nothing but end-of-band runs, and HEIC
// grids that repeat one coded tile (heic_fixtures.h encodes the tile).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "../transfer/heic_fixtures.h"

namespace hostile_pictures {

inline std::string be32(uint32_t value) {
  return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

// A PNG of `width` x `height` zeros (black, and transparent where it has alpha). Colour types: 0 grey,
// 2 RGB, 4 grey and alpha, 6 RGBA; bit depth 8 or 16. Every row is compressed on its own (a full
// flush after it resets the compressor), so every row after the first gives the same bytes, which are
// repeated; the stream's checksum is combined from the rows' checksums.
inline std::string zero_png(uint32_t width, uint32_t height, int bit_depth, int colour_type) {
  const int channels = colour_type == 6 ? 4 : colour_type == 2 ? 3 : colour_type == 4 ? 2 : 1;
  const std::vector<unsigned char> row(1 + size_t(width) * channels * size_t(bit_depth) / 8, 0);  // filter 0, zeros
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit failed");
  std::vector<unsigned char> buffer(row.size() + 1024);
  auto compress_row = [&] {
    std::string out;
    z.next_in = const_cast<Bytef*>(row.data());
    z.avail_in = uInt(row.size());
    do {
      z.next_out = buffer.data();
      z.avail_out = uInt(buffer.size());
      deflate(&z, Z_FULL_FLUSH);
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
    return out;
  };
  const std::string first = compress_row();  // with the stream's header
  const std::string next = compress_row();
  deflateEnd(&z);
  std::string stream = first;
  for (uint32_t y = 1; y < height; ++y) stream += next;
  stream += std::string("\x03\x00", 2);  // a last, empty block
  const uLong row_sum = adler32(adler32(0, nullptr, 0), row.data(), uInt(row.size()));
  uLong sum = row_sum;
  for (uint32_t y = 1; y < height; ++y) sum = adler32_combine(sum, row_sum, z_off_t(row.size()));
  stream += be32(uint32_t(sum));

  auto chunk = [](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    return be32(uint32_t(data.size())) + body +
           be32(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
  };
  const std::string header = be32(width) + be32(height) + char(bit_depth) + char(colour_type) + std::string(3, '\0');
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", stream) + chunk("IEND", "");
}

// Writes bits into a JPEG scan's entropy-coded data: first bit highest, a 0 byte stuffed after each
// 0xFF, the last byte filled with 1 bits.
class ScanBits {
 public:
  void put(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      byte_ = (byte_ << 1) | ((value >> i) & 1);
      if (++filled_ == 8) emit();
    }
  }
  std::string finish() {
    while (filled_ != 0) put(1, 1);
    return std::move(out_);
  }

 private:
  void emit() {
    out_ += char(byte_);
    if (byte_ == 0xFF) out_ += '\0';
    byte_ = 0;
    filled_ = 0;
  }
  std::string out_;
  uint32_t byte_ = 0;
  int filled_ = 0;
};

// A black progressive JPEG of `components` components (1 grey, 3 YCbCr, 4 CMYK), none subsampled: one
// DC scan, then `ac_scans` scans of the first AC band, taking the components in turn, each made only
// of end-of-band runs. libjpeg accepts a band scanned again without a warning, so every such scan
// costs a pass over the component's blocks for a few bytes of file.
inline std::string progressive_jpeg(uint32_t width, uint32_t height, int components, int ac_scans) {
  auto segment = [](int marker, const std::string& payload) {
    return std::string{char(0xFF), char(marker), char((payload.size() + 2) >> 8), char((payload.size() + 2) & 0xFF)} +
           payload;
  };
  auto u16 = [](uint32_t v) { return std::string{char(v >> 8), char(v & 0xFF)}; };
  std::string out{char(0xFF), char(0xD8)};
  out += segment(0xDB, std::string(1, '\0') + std::string(64, '\1'));  // quantisation table 0, all 1
  std::string frame = std::string(1, '\x08') + u16(height) + u16(width) + char(components);
  for (int c = 0; c < components; ++c) frame += std::string{char(c + 1), char(0x11), '\0'};
  out += segment(0xC2, frame);
  // DC table 0: one code, "0", for a difference of 0. AC table 0: 4-bit codes for the end-of-band runs
  // EOB0 to EOB14 (symbols 0x00, 0x10, ... 0xE0); the code of EOBr is r.
  std::string dc_table = std::string(1, '\0') + std::string(1, '\1') + std::string(15, '\0') + std::string(1, '\0');
  std::string ac_table = std::string(1, '\x10') + std::string(3, '\0') + std::string(1, '\x0F') + std::string(12, '\0');
  for (int r = 0; r < 15; ++r) ac_table += char(r << 4);
  out += segment(0xC4, dc_table + ac_table);

  const uint64_t blocks = uint64_t((width + 7) / 8) * uint64_t((height + 7) / 8);  // per component
  std::string dc_scan = std::string(1, char(components));
  for (int c = 0; c < components; ++c) dc_scan += std::string{char(c + 1), '\0'};
  out += segment(0xDA, dc_scan + std::string{'\0', '\0', '\0'});
  ScanBits dc;
  for (uint64_t b = 0; b < blocks * uint64_t(components); ++b) dc.put(0, 1);
  out += dc.finish();

  ScanBits runs;  // every block of a component, in runs of at most 32767
  for (uint64_t left = blocks; left > 0;) {
    const uint32_t run = uint32_t(std::min<uint64_t>(left, 32767));
    int r = 0;
    while ((2u << r) <= run) ++r;
    runs.put(uint32_t(r), 4);
    runs.put(run - (1u << r), r);
    left -= run;
  }
  const std::string run_data = runs.finish();
  for (int s = 0; s < ac_scans; ++s) {
    const char component = char(s % components + 1);
    out += segment(0xDA, std::string{'\1', component, '\0', '\1', '\x3F', '\0'}) + run_data;
  }
  out += std::string{char(0xFF), char(0xD9)};
  return out;
}

// A HEIC file whose primary image is a grid of rows x columns references to one coded tile, or with
// `separate_tiles` to as many tiles holding the same picture, the canvas exactly covered by the tiles.
inline std::string repeated_tile_grid(const heic_fixtures::HevcTile& tile, uint32_t rows, uint32_t columns,
                                      bool separate_tiles = false) {
  heic_fixtures::ComposedSpec spec;
  spec.tile = tile;
  spec.rows = rows;
  spec.columns = columns;
  spec.separate_tiles = separate_tiles;
  spec.canvas_width = spec.declared_width = tile.width * columns;
  spec.canvas_height = spec.declared_height = tile.height * rows;
  spec.wide_fields = spec.canvas_width > 0xFFFF || spec.canvas_height > 0xFFFF;
  return heic_fixtures::composed_heic(spec);
}

}  // namespace hostile_pictures

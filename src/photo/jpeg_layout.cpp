#include "photo/jpeg_layout.h"

#include <algorithm>
#include <vector>

namespace photo {
namespace {

struct Sampling {
  uint64_t h = 1;
  uint64_t v = 1;
};

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// libjpeg's arrays for the whole picture: per component, its 8 x 8 blocks (its sides scaled by its
// sampling factors against the largest), rounded up to whole multiples of the factors, 64
// coefficients of 2 bytes each. Factors outside 1 to 4 are refused by libjpeg before it allocates.
uint64_t coefficient_bytes_of(uint64_t width, uint64_t height, const std::vector<Sampling>& components) {
  uint64_t h_max = 1, v_max = 1;
  for (const Sampling& c : components) {
    if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4) return 0;
    h_max = std::max(h_max, c.h);
    v_max = std::max(v_max, c.v);
  }
  uint64_t total = 0;
  for (const Sampling& c : components) {
    const uint64_t wide = ceil_div(ceil_div(width * c.h, h_max * 8), c.h) * c.h;
    const uint64_t high = ceil_div(ceil_div(height * c.v, v_max * 8), c.v) * c.v;
    total += wide * high * 128;
  }
  return total;
}

}  // namespace

JpegLayout read_jpeg_layout(std::string_view file) {
  JpegLayout out;
  auto byte = [file](size_t at) { return static_cast<uint8_t>(file[at]); };
  if (file.size() < 2 || byte(0) != 0xFF || byte(1) != 0xD8) return out;

  uint64_t width = 0, height = 0;
  std::vector<Sampling> components;
  bool progressive = false;
  bool first_scan_partial = false;  // the first scan leaves out a component: every scan is buffered
  size_t at = 2;
  for (;;) {
    // The next marker, after whatever precedes it (entropy-coded data included, where a 0xFF byte is
    // followed by a stuffed 0 or a restart marker) and its fill bytes.
    while (at < file.size() && byte(at) != 0xFF) ++at;
    while (at < file.size() && byte(at) == 0xFF) ++at;
    if (at >= file.size()) break;
    const uint8_t code = byte(at++);
    if (code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;  // no segment follows
    if (code == 0xD8 || code == 0xD9) break;  // a second start, which libjpeg refuses, or the end
    if (file.size() - at < 2) break;
    const size_t length = (size_t(byte(at)) << 8) | byte(at + 1);
    if (length < 2 || file.size() - at < length) break;
    const std::string_view payload = file.substr(at + 2, length - 2);
    at += length;

    const bool frame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
    if (frame && payload.size() >= 6) {
      height = (uint64_t(uint8_t(payload[1])) << 8) | uint8_t(payload[2]);
      width = (uint64_t(uint8_t(payload[3])) << 8) | uint8_t(payload[4]);
      components.clear();
      for (size_t i = 6; i + 3 <= payload.size() && components.size() < uint8_t(payload[5]); i += 3)
        components.push_back({uint64_t(uint8_t(payload[i + 1]) >> 4), uint64_t(uint8_t(payload[i + 1]) & 0x0F)});
      progressive = code == 0xC2 || code == 0xC6 || code == 0xCA || code == 0xCE;
    } else if (code == 0xDA) {
      if (++out.scans == 1 && !payload.empty()) first_scan_partial = uint8_t(payload[0]) < components.size();
    }
  }
  if (progressive || first_scan_partial) out.coefficient_bytes = coefficient_bytes_of(width, height, components);
  return out;
}

}  // namespace photo

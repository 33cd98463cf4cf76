#include "photo/jpeg_layout.h"

#include <algorithm>
#include <string>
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
  JpegMarkerWalk walk;
  walk.feed(file);
  const JpegMarkerWalk::Found& found = walk.found();
  JpegLayout out;
  out.scans = found.scans;
  const uint8_t m = found.frame_marker;
  const bool progressive = m == 0xC2 || m == 0xC6 || m == 0xCA || m == 0xCE;
  if (progressive || found.first_scan_partial) {
    std::vector<Sampling> components;
    for (const auto& c : found.components) components.push_back({c.h, c.v});
    out.coefficient_bytes = coefficient_bytes_of(found.width, found.height, components);
  }
  return out;
}

void JpegMarkerWalk::feed(std::string_view bytes) {
  // Each state takes what it needs of `bytes` and hands the rest to the next.
  while (!bytes.empty()) {
    switch (state_) {
      case State::start: {
        const size_t take = std::min(bytes.size(), 2 - held_.size());
        held_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (held_.size() < 2) return;
        found_.started = held_ == "\xff\xd8";
        found_.broken = !found_.started;
        held_.clear();
        state_ = found_.started ? State::seek : State::done;
        break;
      }
      case State::seek: {
        // Whatever precedes the next marker: entropy-coded data, where a 0xFF byte is followed by a
        // stuffed 0 or a restart marker, or junk.
        const size_t at = bytes.find('\xff');
        if (at == std::string_view::npos) return;
        bytes.remove_prefix(at + 1);
        state_ = State::marker;
        break;
      }
      case State::marker: {
        const uint8_t code = static_cast<uint8_t>(bytes.front());
        bytes.remove_prefix(1);
        if (code == 0xFF) break;  // a fill byte
        if (code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
          state_ = State::seek;  // no segment follows
        } else if (code == 0xD9) {
          found_.ended = true;
          state_ = State::done;
        } else if (code == 0xD8) {
          found_.broken = true;  // a second start, which libjpeg refuses
          state_ = State::done;
        } else {
          marker_ = code;
          state_ = State::length;
        }
        break;
      }
      case State::length: {
        const size_t take = std::min(bytes.size(), 2 - held_.size());
        held_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (held_.size() < 2) return;
        const uint64_t length = (uint64_t(uint8_t(held_[0])) << 8) | uint8_t(held_[1]);
        held_.clear();
        if (length < 2) {
          found_.broken = true;
          state_ = State::done;
          break;
        }
        payload_left_ = length - 2;
        state_ = State::payload;
        if (payload_left_ == 0) {
          segment_read(marker_);
          state_ = State::seek;
        }
        break;
      }
      case State::payload: {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(bytes.size(), payload_left_));
        // A frame's header, the longest segment start that is read: 6 bytes and 3 a component.
        constexpr size_t kKept = 6 + 3 * 255;
        held_.append(bytes.substr(0, std::min(take, kKept - std::min(kKept, held_.size()))));
        bytes.remove_prefix(take);
        payload_left_ -= take;
        if (payload_left_ > 0) return;
        segment_read(marker_);
        held_.clear();
        state_ = State::seek;
        break;
      }
      case State::done:
        if (found_.ended) found_.after_end += bytes.size();
        return;
    }
  }
}

void JpegMarkerWalk::segment_read(uint8_t marker) {
  const std::string_view payload = held_;
  const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
  if (frame && payload.size() >= 6) {
    ++found_.frames;
    found_.frame_marker = marker;
    found_.height = (uint64_t(uint8_t(payload[1])) << 8) | uint8_t(payload[2]);
    found_.width = (uint64_t(uint8_t(payload[3])) << 8) | uint8_t(payload[4]);
    found_.components.clear();
    for (size_t i = 6; i + 3 <= payload.size() && found_.components.size() < uint8_t(payload[5]); i += 3)
      found_.components.push_back({uint64_t(uint8_t(payload[i + 1]) >> 4), uint64_t(uint8_t(payload[i + 1]) & 0x0F)});
  } else if (marker == 0xDA) {
    if (++found_.scans == 1 && !payload.empty()) found_.first_scan_partial = uint8_t(payload[0]) < found_.components.size();
  }
}

}  // namespace photo

#include "photo/heif_hevc.h"

#include <string>
#include <utility>
#include <vector>

#include "photo/heif_boxes.h"

namespace photo {
namespace {

// libde265's limits on the fields read here; it refuses a parameter set beyond them.
constexpr int kMaxLeadingZeros = 20;  // of an Exp-Golomb code
constexpr uint64_t kMaxSpsId = 15;
constexpr uint64_t kMaxPictureSide = 65535;
constexpr uint64_t kMaxBitDepth = 16;
constexpr unsigned kVpsType = 32, kSpsType = 33, kPpsType = 34;
constexpr unsigned kIdrWithLeadingType = 19, kIdrType = 20;

// The bytes of a unit without its emulation prevention bytes (a 0x03 after two zero bytes), as libde265
// takes them out.
std::string unescaped(std::string_view unit) {
  std::string out;
  out.reserve(unit.size());
  int zeros = 0;
  for (const char c : unit) {
    if (zeros >= 2 && c == 3) {
      zeros = 0;
      continue;
    }
    out += c;
    zeros = c == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Reads the bits of a parameter set, first bit highest; running past its end means a damaged set.
class Bits {
 public:
  explicit Bits(std::string_view data) : data_(data) {}
  uint64_t read(int count) {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
      if (at_ >= data_.size() * 8) heif_layout_damaged();
      value = (value << 1) | ((static_cast<unsigned char>(data_[at_ / 8]) >> (7 - at_ % 8)) & 1);
      ++at_;
    }
    return value;
  }
  void skip(int count) { read(count); }
  uint64_t exp_golomb() {
    int zeros = 0;
    while (read(1) == 0) {
      if (++zeros > kMaxLeadingZeros) heif_layout_damaged();
    }
    return (uint64_t{1} << zeros) - 1 + read(zeros);
  }

 private:
  std::string_view data_;
  size_t at_ = 0;
};

// profile_tier_level() of a sequence parameter set, skipped: the general profile and level (96 bits),
// then each sub-layer's flags and whatever they say is present.
void skip_profile_tier_level(Bits& b, uint64_t max_sub_layers) {
  b.skip(96);
  std::vector<std::pair<bool, bool>> present;  // profile, level
  for (uint64_t i = 0; i + 1 < max_sub_layers; ++i) {
    const bool profile = b.read(1) != 0;
    present.emplace_back(profile, b.read(1) != 0);
  }
  if (max_sub_layers > 1) b.skip(2 * static_cast<int>(9 - max_sub_layers));
  for (const auto& [profile, level] : present) {
    if (profile) b.skip(88);
    if (level) b.skip(8);
  }
}

// The picture size a sequence parameter set (its payload after the two-byte unit header) declares.
HevcPictureSize sps_size(std::string_view payload) {
  Bits b(payload);
  b.skip(4);  // video parameter set
  const uint64_t max_sub_layers = b.read(3) + 1;
  if (max_sub_layers > 7) heif_layout_damaged();
  b.skip(1);
  skip_profile_tier_level(b, max_sub_layers);
  if (b.exp_golomb() > kMaxSpsId) heif_layout_damaged();
  const uint64_t chroma_format = b.exp_golomb();
  if (chroma_format > 3) heif_layout_damaged();
  const bool separate_planes = chroma_format == 3 && b.read(1) != 0;
  HevcPictureSize size;
  size.coded_width = b.exp_golomb();
  size.coded_height = b.exp_golomb();
  if (size.coded_width == 0 || size.coded_height == 0 || size.coded_width > kMaxPictureSide ||
      size.coded_height > kMaxPictureSide)
    heif_layout_damaged();
  uint64_t left = 0, right = 0, top = 0, bottom = 0;
  if (b.read(1) != 0) {
    left = b.exp_golomb();
    right = b.exp_golomb();
    top = b.exp_golomb();
    bottom = b.exp_golomb();
  }
  // The window counts in chroma samples where the chroma planes are subsampled.
  const bool sampled = chroma_format != 0 && !separate_planes;
  const uint64_t unit_x = sampled && chroma_format != 3 ? 2 : 1;
  const uint64_t unit_y = sampled && chroma_format == 1 ? 2 : 1;
  const uint64_t crop_x = (left + right) * unit_x, crop_y = (top + bottom) * unit_y;
  if (crop_x < size.coded_width && crop_y < size.coded_height) {
    size.width = size.coded_width - crop_x;
    size.height = size.coded_height - crop_y;
  }
  size.bit_depth = b.exp_golomb() + 8;
  const uint64_t chroma_bit_depth = b.exp_golomb() + 8;
  if (size.bit_depth > kMaxBitDepth || chroma_bit_depth > kMaxBitDepth) heif_layout_damaged();
  if (sampled) size.chroma_bit_depth = chroma_bit_depth;
  return size;
}

void read_unit(std::string_view raw, HevcStream& out) {
  if (raw.empty()) return;  // nothing libde265 is handed
  ++out.units;
  // Its header and the first bit after it lie within its first few bytes, escapes taken out.
  const std::string head = unescaped(raw.substr(0, 8));
  if (head.size() < 2) return;  // no unit libde265 decodes
  const auto byte = [&head](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(head[i])); };
  const unsigned type = (byte(0) >> 1) & 0x3F;
  const unsigned layer = ((byte(0) & 1) << 5) | (byte(1) >> 3);
  if (layer != 0) return;
  if (type == kVpsType || type == kSpsType || type == kPpsType) ++out.parameter_sets;
  if (type == kSpsType) {
    const std::string unit = unescaped(raw);
    out.sizes.push_back(sps_size(std::string_view(unit).substr(2)));
  } else if (type < 32) {  // a slice segment
    if (type != kIdrWithLeadingType && type != kIdrType) out.still = false;
    if (head.size() > 2 && (byte(2) & 0x80) != 0) ++out.pictures;  // one that starts a picture
  }
}

// Calls `unit` with each unit of an "hvcC" payload: 22 bytes of configuration, then arrays of units,
// each unit with a 16-bit length. libheif drops empty units.
template <class Unit>
void for_each_configuration_unit(std::string_view hvcc, Unit&& unit) {
  if (hvcc.size() < 23) heif_layout_damaged();
  size_t at = 22;
  const uint64_t arrays = heif_field(hvcc.substr(at++, 1));
  for (uint64_t a = 0; a < arrays; ++a) {
    if (hvcc.size() - at < 3) heif_layout_damaged();
    const uint64_t units = heif_field(hvcc.substr(at + 1, 2));
    at += 3;
    for (uint64_t u = 0; u < units; ++u) {
      if (hvcc.size() - at < 2) heif_layout_damaged();
      const uint64_t size = heif_field(hvcc.substr(at, 2));
      at += 2;
      if (hvcc.size() - at < size) heif_layout_damaged();
      if (size > 0) unit(hvcc.substr(at, size));
      at += size;
    }
  }
}

}  // namespace

uint64_t hevc_configuration_bytes(std::string_view hvcc) {
  uint64_t bytes = 0;
  for_each_configuration_unit(hvcc, [&bytes](std::string_view unit) { bytes += 4 + unit.size(); });
  return bytes;
}

HevcStream read_hevc_configuration(std::string_view hvcc) {
  HevcStream out;
  for_each_configuration_unit(hvcc, [&out](std::string_view unit) { read_unit(unit, out); });
  return out;
}

HevcStream read_hevc_stream(HevcStream stream, std::string_view data) {
  // The item's data: units with 4-byte lengths, whatever length size the configuration names.
  while (!data.empty()) {
    if (data.size() < 4) break;
    const uint64_t size = heif_field(data.substr(0, 4));
    data.remove_prefix(4);
    if (size > data.size()) break;
    read_unit(data.substr(0, size), stream);
    data.remove_prefix(size);
  }
  return stream;
}

}  // namespace photo

/*
 * Builds a JPEG's EXIF payload from a HEIF block and reads or resets the orientation stored in it.
 * exif_app1_payload strips the block's offset, checks the TIFF header, resets the orientation in
 * its own copy and puts the prefix in front. TiffView finds the orientation entry for both the
 * reader and the resetter, so they agree on what counts as well formed.
 */
#include "photo/exif.h"

#include <optional>

#include "photo/decode_failure.h"
#include "photo/decode_protocol.h"

namespace photo {
namespace {

// The explicit length keeps the two zero bytes, which a plain literal would lose at the first
// zero.
constexpr std::string_view kExifPrefix{"Exif\0\0", 6};
constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kTiffShort = 3;

// Reads the TIFF structure in its own byte order; every access is checked against the data's size.
class TiffView {
 public:
  explicit TiffView(std::string_view data) : data_(data) {
    // Eight bytes hold the byte-order mark, the magic number and the IFD0 offset that
    // orientation_entry reads at 4.
    if (data.size() >= 8 && data.substr(0, 4) == std::string_view("II*\0", 4)) little_ = true;
    else if (data.size() >= 8 && data.substr(0, 4) == std::string_view("MM\0*", 4)) little_ = false;
    else valid_ = false;
  }
  bool valid() const { return valid_; }
  bool little_endian() const { return little_; }

  std::optional<uint32_t> u16(size_t at) const { return read(at, 2); }
  std::optional<uint32_t> u32(size_t at) const { return read(at, 4); }

  // Offset of IFD0's Orientation entry (12 bytes: tag, type, count, value), if well formed.
  std::optional<size_t> orientation_entry() const {
    if (!valid_) return std::nullopt;
    const auto ifd0 = u32(4);
    if (!ifd0) return std::nullopt;
    const auto count = u16(*ifd0);
    if (!count) return std::nullopt;
    for (uint32_t i = 0; i < *count; ++i) {
      // Entries follow the 2-byte count: with IFD0 at 8, they start at 10, 22, 34 and so on.
      const size_t entry = size_t{*ifd0} + 2 + size_t{i} * 12;
      const auto tag = u16(entry);
      if (!tag || entry + 12 > data_.size()) return std::nullopt;
      if (*tag != kOrientationTag) continue;
      // An empty optional compares unequal, so a failed read also ends here. The first Orientation
      // entry decides; later ones are not tried.
      if (u16(entry + 2) != kTiffShort || u32(entry + 4) != 1u) return std::nullopt;
      return entry;
    }
    return std::nullopt;
  }

 private:
  std::optional<uint32_t> read(size_t at, size_t width) const {
    // Testing the offset first keeps the subtraction from wrapping below zero.
    if (!valid_ || at > data_.size() || data_.size() - at < width) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 0; k < width; ++k) {
      // Picks the most significant byte first in either order: little-endian 12 01 is read as 01,
      // then 12, giving 0x0112.
      const auto byte = static_cast<uint8_t>(data_[at + (little_ ? width - 1 - k : k)]);
      v = (v << 8) | byte;
    }
    return v;
  }

  std::string_view data_;
  bool little_ = false;
  bool valid_ = true;
};

}  // namespace

bool reset_exif_orientation(std::string& tiff) {
  const TiffView view(tiff);
  const auto entry = view.orientation_entry();
  if (!entry) return false;
  // A SHORT value sits left-justified in the 4-byte value field, in the file's byte order.
  const size_t value = *entry + 8;
  tiff[value] = view.little_endian() ? '\1' : '\0';
  tiff[value + 1] = view.little_endian() ? '\0' : '\1';
  return true;
}

int exif_orientation(std::string_view tiff) {
  const TiffView view(tiff);
  const auto entry = view.orientation_entry();
  if (!entry) return 0;
  // The stored number is returned as it is, without a range check.
  return static_cast<int>(view.u16(*entry + 8).value_or(0));
}

std::string exif_app1_payload(std::string_view block) {
  const FailureContext context{RequestKind::jpeg_copy};
  if (block.size() < 4) return "";
  uint32_t offset = 0;
  for (size_t k = 0; k < 4; ++k) offset = (offset << 8) | static_cast<uint8_t>(block[k]);
  const std::string_view rest = block.substr(4);
  if (offset > rest.size())
    throw DecodeFailure({FailureCode::exif_outside_block}, context);
  std::string tiff(rest.substr(offset));
  // An offset equal to the remaining size leaves nothing, which counts as no EXIF; this must
  // precede the header check, which would throw.
  if (tiff.empty()) return "";
  if (!TiffView(tiff).valid())
    throw DecodeFailure({FailureCode::exif_no_tiff_header}, context);
  // The result is ignored because data without an orientation entry is still worth keeping.
  reset_exif_orientation(tiff);
  const size_t payload = kExifPrefix.size() + tiff.size();
  // The six prefix bytes count too, so the TIFF data may be at most 65,527 bytes.
  if (payload > kMaxJpegSegmentPayload)
    throw DecodeFailure({FailureCode::exif_too_large, {payload}}, context);
  return std::string(kExifPrefix) + tiff;
}

}  // namespace photo

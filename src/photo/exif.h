// The EXIF block of a HEIF photo, made ready for a JPEG's APP1 segment. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace photo {

// Largest payload of one JPEG marker segment (the 16-bit length counts itself).
inline constexpr size_t kMaxJpegSegmentPayload = 65533;

// The APP1 payload ("Exif\0\0" + TIFF data) for the EXIF block as libheif returns it: a 4-byte
// big-endian offset, then that many bytes (usually "Exif\0\0"), then the TIFF header and data.
// The TIFF data is copied byte for byte, except that an Orientation tag (0x0112) in IFD0 is set to 1,
// because libheif hands out the pixels already turned upright. Returns "" when the block holds no
// TIFF data. Throws DecodeFailure when the offset points outside the block or not at a TIFF header
// ("The photo's EXIF data is damaged: …"), and when the payload would not fit in one JPEG segment
// ("The photo's EXIF data is too large for a JPEG file (…).").
std::string exif_app1_payload(std::string_view heif_exif_block);

// Sets the Orientation entry of IFD0 to 1 in place, for either byte order. Leaves `tiff` untouched
// when it has no well-formed Orientation entry in IFD0 (every read is bounds-checked). Returns true
// when an entry was found and now reads 1.
bool reset_exif_orientation(std::string& tiff);

// The IFD0 Orientation value of TIFF data, or 0 when there is none (tests and diagnostics).
int exif_orientation(std::string_view tiff);

}  // namespace photo

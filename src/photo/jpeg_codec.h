// JPEG encoding and verification through libjpeg-turbo.
//
// libjpeg reports errors by calling an exit routine that must not return (the default one calls
// exit()). Here that routine long-jumps back into a C-style region that holds only trivially
// destructible state, so no C++ destructor is ever skipped and no C++ exception crosses libjpeg;
// failures surface as C++ exceptions once the region has been left. Safe to use from several
// threads at once (each call has its own libjpeg state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace photo {

// 8-bit interleaved RGB pixels, rows `stride` bytes apart.
struct RgbPixels {
  const uint8_t* data = nullptr;
  size_t stride = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct JpegSettings {
  int quality = 92;
  bool optimize_coding = true;
  // Payload of the APP1 segment ("Exif\0\0" + TIFF data); none written when empty.
  std::string_view exif_app1;
  // ICC profile, split over APP2 segments as the ICC specification asks; none written when empty.
  std::string_view icc_profile;
};

// Receives the encoded bytes in order. It may throw; the exception then leaves encode_jpeg unchanged.
using JpegSink = std::function<void(const uint8_t* data, size_t size)>;

// Encodes `pixels` as a baseline JFIF JPEG (YCbCr, 4:2:0, the library's default tables scaled to
// the quality) with the APP1 and APP2 segments of `settings`, handing the bytes to `sink`.
// Throws DecodeFailure "Cannot encode the JPEG: libjpeg stopped with its error <libjpeg's message
// code>." (libjpeg's text its cause), or the sink's exception.
void encode_jpeg(const RgbPixels& pixels, const JpegSettings& settings, const JpegSink& sink);

// What a full decode of a JPEG file found.
struct JpegFacts {
  uint32_t width = 0;
  uint32_t height = 0;
  int components = 0;
  bool jfif = false;
};

// Decodes the whole of `jpeg` (every scanline), counting libjpeg's warnings (for instance corrupt or
// missing data) as errors. Throws DecodeFailure "The JPEG file is not valid: libjpeg stopped with its
// error <libjpeg's message code>." (libjpeg's text its cause) when the decode fails.
JpegFacts verify_jpeg(std::string_view jpeg);

}  // namespace photo

// What a JPEG file's markers say about the cost of decoding it, read straight from its bytes before
// libjpeg sees them. libjpeg decodes a progressive (or otherwise multi-scan) picture into one
// buffer of coefficients for the whole picture, allocated at full size whatever scale the decode
// asks for, and makes one pass over it for every scan: a file of a few hundred kilobytes can ask for
// gigabytes, or a thousand scans of nothing but end-of-band runs. Pure reading; safe on any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace photo {

struct JpegLayout {
  // Start-of-scan markers before the end of the picture (or of the data).
  uint64_t scans = 0;
  // What libjpeg allocates for the whole picture's coefficients: 0 when it decodes a row of blocks at
  // a time (one scan holding every component, not progressive).
  uint64_t coefficient_bytes = 0;
};

// Walks the markers of `file` the way libjpeg reads them (segments by their lengths, entropy-coded
// data up to the next marker) until the end-of-picture marker or the end of the data; a damaged
// structure ends the walk with what was read so far (the decoder refuses such a file itself).
JpegLayout read_jpeg_layout(std::string_view file);

}  // namespace photo

// What the coded stream of an HEVC image item ("hvc1") declares about the pictures it decodes to, read
// straight from its parameter sets: the size the decoder really allocates and delivers, whatever size
// the item reports (its "ispe" property). libheif hands the decoder (libde265) the NAL units of the
// item's "hvcC" property followed by those of the item's data, each taken as a 4-byte length and its
// bytes; this reader takes the same units the same way. Pure reading; safe on any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace photo {

// One sequence parameter set: the coded picture (whole coding blocks) and the part of it the decoder
// delivers (its conformance window).
struct HevcPictureSize {
  uint64_t coded_width = 0;
  uint64_t coded_height = 0;
  uint64_t width = 0;  // after the conformance window; 0 when the window takes the whole picture
  uint64_t height = 0;
};

struct HevcStream {
  std::vector<HevcPictureSize> sizes;  // every sequence parameter set of the base layer, in order
  uint64_t pictures = 0;               // pictures of the base layer (slices that start a picture)
};

// Reads the NAL units of an "hvcC" payload, then those of the item's data as libheif passes them on.
// Units of enhancement layers are skipped (libde265 drops them). Throws core::RuntimeError "Cannot read
// the HEIC photo: its image layout is damaged." when the "hvcC" payload or a parameter set ends early or
// holds a value libde265 refuses to read; data that ends inside a unit ends the reading (libheif then
// decodes nothing).
HevcStream read_hevc_stream(std::string_view hvcc, std::string_view data);

}  // namespace photo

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

// One sequence parameter set: the coded picture (whole coding blocks), the part of it the decoder
// delivers (its conformance window) and the bits of its luma and chroma samples.
struct HevcPictureSize {
  uint64_t coded_width = 0;
  uint64_t coded_height = 0;
  uint64_t width = 0;  // after the conformance window; 0 when the window takes the whole picture
  uint64_t height = 0;
  uint64_t bit_depth = 0;
  uint64_t chroma_bit_depth = 0;  // 0 when the picture has no chroma samples (luma alone, or colour planes
                                  // each coded as luma)
};

struct HevcStream {
  std::vector<HevcPictureSize> sizes;  // every sequence parameter set of the base layer, in order
  uint64_t pictures = 0;               // pictures of the base layer (slices that start a picture)
  uint64_t units = 0;                  // every unit libheif hands the decoder, of any layer
  uint64_t parameter_sets = 0;         // video, sequence and picture parameter sets of the base layer
  // False when a slice of the base layer is not part of an instantaneous decoding refresh (IDR)
  // picture. libde265 decodes any other picture from the pictures its reference picture set names, and
  // makes a grey stand-in, as large as the picture, for each one the stream lacks; an IDR picture names
  // none.
  bool still = true;
};

// Reads the NAL units of an "hvcC" payload, which libheif passes on before the data of every item that
// has the property. Units of enhancement layers are only counted (libde265 drops them). Throws
// core::RuntimeError "Cannot read the HEIC photo: its image layout is damaged." when the payload or a
// parameter set ends early or holds a value libde265 refuses to read.
HevcStream read_hevc_configuration(std::string_view hvcc);

// Reads the NAL units of an item's data after those of its configuration (read_hevc_configuration of
// its "hvcC" payload; items that share the property may share its reading), and returns what the
// two make together. Throws as read_hevc_configuration for a damaged parameter set; data that ends
// inside a unit ends the reading (libheif then decodes nothing).
HevcStream read_hevc_stream(HevcStream configuration, std::string_view data);

// The bytes libheif puts before an item's data for an "hvcC" payload: each unit with a 4-byte length.
// libheif does so for every item that has the property, each time it reads the item's data, and reads
// the data of every item when it opens the file. Throws as read_hevc_configuration for a payload whose
// units run past its end.
uint64_t hevc_configuration_bytes(std::string_view hvcc);

}  // namespace photo

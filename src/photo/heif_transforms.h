// The size of the picture libheif 1.15 (Debian's 1.15.1) makes of a decoded image by the transformations
// the image's properties name, as heif_decode_image applies them, so that the size of the picture a
// decode delivers is known before libheif reads the file (see heif_decode_check.h). Pure arithmetic;
// safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "photo/heif_boxes.h"

namespace photo {

// A picture's width and height in pixels.
struct HeifPictureSize {
  uint64_t width = 0;
  uint64_t height = 0;
  friend bool operator==(const HeifPictureSize&, const HeifPictureSize&) = default;
};

// The picture libheif makes of a decoded picture of `size` by the transformations among `properties`
// (an item's properties in the order its associations list them), each applied in that order to what
// the one before made:
// - "irot" turns the picture by a quarter turn, a half turn or three quarters (the low two bits of
//   its one byte); a quarter or three quarters swaps its width and height.
// - "imir" mirrors it, keeping its size; libheif 1.15 mirrors only pictures of 8 bits a sample and
//   fails the decode of a deeper one.
// - "clap" crops it to its clean aperture: libheif works out the aperture's left, right, top and bottom
//   columns and rows in its own fractions of 32-bit integers (halving a fraction's terms while its
//   denominator passes 65,536, then while its numerator does and its denominator is above 1), rounds
//   the left column down and the others to nearest, clamps them to the picture and keeps
//   right - left + 1 columns and bottom - top + 1 rows.
// `deepest_bits` is the deepest samples of the pictures decoded for the image. Empty when libheif
// delivers no picture (an item with two transformations of one kind, which Debian's libheif refuses;
// an "imir" over pictures of more than 8 bits a sample; an aperture that lies outside the picture; a
// transformation property libheif cannot read) or when the check cannot follow libheif's arithmetic
// (a step of the aperture's fractions that would not fit 32 bits, a side that does not).
std::optional<HeifPictureSize> heif_transformed_size(HeifPictureSize size, const std::vector<HeifProperty>& properties,
                                                     uint64_t deepest_bits);

}  // namespace photo

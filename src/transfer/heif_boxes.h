// What a HEIF file declares about its composed images, read straight from its boxes. libheif takes
// the canvas of a grid or an overlay from the item's own data, not from the size the image reports
// (its "ispe" property), and allocates that canvas before it decodes a single tile; this reader lets
// the caller check those sizes first. Pure reading; safe on any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace copyloom {

// The canvas one composed image (item type "grid" or "iovl") declares in its data.
struct HeifCanvas {
  uint32_t item = 0;
  uint64_t width = 0;
  uint64_t height = 0;
};

struct HeifComposition {
  std::vector<HeifCanvas> canvases;  // every composed image of the file, by item
  // A composed image takes another composed image (or an "iden" image) as one of its inputs, so two
  // canvases would be held at once.
  bool nested = false;
};

// Reads the composed images of a whole HEIF file held in memory. Boxes this reader does not need are
// skipped. Throws core::RuntimeError "Cannot read the HEIC photo: its image layout is damaged." when
// the file's item list, item locations or references, or the data of a composed image cannot be read.
HeifComposition read_heif_composition(std::string_view file);

}  // namespace copyloom

// The theme's image-library calls, all through libvips: Lanczos reduction of a 3× drawing, fitting a
// picture to an exact size, reading a picture file as RGB and writing PNG files.
//
// Every call starts libvips on first use and may run on any thread. Failures throw
// core::RuntimeError with libvips' own error text.
#pragma once

#include <string>

#include "window/services/paint.h"

namespace ambersheen {

// A plain RGB picture, 3 bytes per pixel, row-major.
struct RgbPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> bytes;
};

// Reduces an RGBA picture by the whole factor `factor` in both directions with the Lanczos3 filter.
// The colours are premultiplied by their alpha for the filter and divided back afterwards, so that
// the colour of fully transparent pixels does not bleed into the edges.
Picture reduce(const Picture& rgba, int factor);

// Scales an RGBA picture to width × height with the Lanczos3 filter (same premultiplication).
Picture resize_to(const Picture& rgba, int width, int height);

// Scales `source` to cover width × height keeping its aspect ratio (Lanczos3), then crops the middle
// of it to exactly that size.
RgbPicture fit_cover(const RgbPicture& source, int width, int height);

// Reads a picture file and converts it to RGB: greyscale is expanded, an alpha channel dropped.
RgbPicture load_rgb(const std::string& path);

// Reads a picture file as RGBA: greyscale is expanded, a missing alpha channel made opaque.
Picture load_rgba(const std::string& path);

// Writes an RGBA picture or a mask as a PNG file.
void save_png(const Picture& picture, const std::string& path);

}  // namespace ambersheen

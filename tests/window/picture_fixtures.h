// Test pictures made at run time with libvips: solid-colour quadrants so that pixel probes can tell
// which way a preview was turned, saved as JPEG (optionally with an EXIF orientation), PNG (8 or 16
// bits, with or without alpha) or TIFF.
#pragma once

#include <vips/vips.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "window/services/thumbnails.h"

namespace picture_fixtures {

struct Unref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
using Image = std::unique_ptr<VipsImage, Unref>;

inline void check(int rc, const char* what) {
  if (rc != 0) {
    char* text = vips_error_buffer_copy();
    std::string message = std::string(what) + ": " + (text ? text : "");
    g_free(text);
    throw std::runtime_error(message);
  }
}

// A picture of `bands` 8-bit bands, every pixel `fill`, except the top-left quadrant in `corner`.
inline Image quadrant_picture(int width, int height, std::vector<uint8_t> fill, std::vector<uint8_t> corner) {
  const size_t bands = fill.size();
  std::vector<uint8_t> pixels(size_t(width) * size_t(height) * bands);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const auto& colour = (x < width / 2 && y < height / 2) ? corner : fill;
      std::copy(colour.begin(), colour.end(), pixels.begin() + (size_t(y) * width + x) * bands);
    }
  VipsImage* image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, int(bands),
                                                     VIPS_FORMAT_UCHAR);
  if (!image) check(-1, "new_from_memory_copy");
  Image out(image);
  if (bands <= 2) {
    VipsImage* grey = nullptr;
    check(vips_copy(out.get(), &grey, "interpretation", VIPS_INTERPRETATION_B_W, nullptr), "copy");
    out.reset(grey);
  }
  return out;
}

// The same picture in 16 bits a band (values scaled from 8 bits).
inline Image to_16_bits(VipsImage* in) {
  VipsImage* wide = nullptr;
  check(vips_cast_ushort(in, &wide, nullptr), "cast");
  Image holder(wide);
  VipsImage* scaled = nullptr;
  check(vips_linear1(wide, &scaled, 257.0, 0.0, "uchar", FALSE, nullptr), "linear");
  Image holder2(scaled);
  VipsImage* cast = nullptr;
  check(vips_cast_ushort(scaled, &cast, nullptr), "cast");
  Image holder3(cast);
  VipsImage* tagged = nullptr;
  const bool grey = vips_image_get_bands(in) <= 2;
  check(vips_copy(cast, &tagged, "interpretation", grey ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_RGB16,
                  nullptr),
        "copy");
  return Image(tagged);
}

// Saves as JPEG; an orientation other than 0 goes into the EXIF block.
inline void save_jpeg(VipsImage* image, const std::string& path, int orientation = 0) {
  VipsImage* tagged = nullptr;
  check(vips_copy(image, &tagged, nullptr), "copy");
  Image holder(tagged);
  if (orientation) vips_image_set_int(tagged, VIPS_META_ORIENTATION, orientation);
  check(vips_jpegsave(tagged, path.c_str(), "Q", 90, nullptr), "jpegsave");
}

inline void save_png(VipsImage* image, const std::string& path) {
  check(vips_pngsave(image, path.c_str(), "compression", 1, nullptr), "pngsave");
}

inline void save_tiff(VipsImage* image, const std::string& path) {
  check(vips_tiffsave(image, path.c_str(), nullptr), "tiffsave");
}

// The colour of one preview pixel.
struct Rgb {
  int r = 0, g = 0, b = 0;
};
inline Rgb pixel(const thumbnails::Picture& picture, int x, int y) {
  const size_t at = (size_t(y) * picture.width + x) * 3;
  return Rgb{picture.rgb.at(at), picture.rgb.at(at + 1), picture.rgb.at(at + 2)};
}
inline bool near(const Rgb& a, const Rgb& b, int tolerance = 24) {
  auto close = [&](int u, int v) { return u - v <= tolerance && v - u <= tolerance; };
  return close(a.r, b.r) && close(a.g, b.g) && close(a.b, b.b);
}

}  // namespace picture_fixtures

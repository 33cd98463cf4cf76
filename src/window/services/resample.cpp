/*
 * Passes each picture through a chain of libvips operations: bytes enter through from_bytes or a
 * file through load_srgb, check takes over each step's result, and to_bytes copies the finished
 * pixels out. Image owns one reference, so an exception on the way releases what was already made.
 * A libvips operation keeps its own reference to its input, so a helper may return the last image
 * while the earlier ones go out of scope. Pixel work is largely put off until the output is read,
 * so a damaged file may fail only in to_bytes.
 */
#include "window/services/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/errors.h"
#include "photo/vips_runtime.h"

namespace ambersheen {

namespace {

using vips_runtime::ensure_started;

struct Unref {
  void operator()(VipsImage* image) const { ensure_started().g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

// Copies the text before clearing, because libvips owns the buffer; the clear keeps this message
// out of the next failure's text. The name in what is used only when libvips left no text.
[[noreturn]] void fail(const char* what) {
  const vips_runtime::Library& vips = ensure_started();
  std::string text = vips.vips_error_buffer();
  vips.vips_error_clear();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  throw core::RuntimeError(text.empty() ? std::string(what) + " failed" : text);
}

// Takes the result's address so that it is read after the call has filled it in.
Image check(int status, VipsImage** result, const char* what) {
  // Read even after a failed call, so callers must start the variable at nullptr. An image left by
  // a failed call is released before the throw.
  VipsImage* out = *result;
  if (status != 0 || out == nullptr) {
    if (out != nullptr) ensure_started().g_object_unref(out);
    fail(what);
  }
  return Image(out);
}

Image from_bytes(const std::vector<uint8_t>& bytes, int width, int height, int bands) {
  // The bytes are copied, so the image does not depend on the vector's lifetime.
  VipsImage* image = ensure_started().vips_image_new_from_memory_copy(bytes.data(), bytes.size(), width, height,
                                                     bands, VIPS_FORMAT_UCHAR);
  if (image == nullptr) fail("vips_image_new_from_memory_copy");
  return Image(image);
}

std::vector<uint8_t> to_bytes(VipsImage* image, int bands) {
  const vips_runtime::Library& vips = ensure_started();
  if (vips.vips_image_get_bands(image) != bands || vips.vips_image_get_format(image) != VIPS_FORMAT_UCHAR)
    throw core::RuntimeError("unexpected picture layout after resampling");
  size_t size = 0;
  // Runs the pending operations. The block belongs to GLib's allocator and must go back through
  // g_free, not delete.
  void* memory = vips.vips_image_write_to_memory(image, &size);
  if (memory == nullptr) fail("vips_image_write_to_memory");
  std::vector<uint8_t> bytes(static_cast<uint8_t*>(memory), static_cast<uint8_t*>(memory) + size);
  vips.g_free(memory);
  return bytes;
}

// Back from floating point to 8 bits, rounded to the nearest value and clipped to 0..255.
Image to_uchar(VipsImage* in) {
  const vips_runtime::Library& vips = ensure_started();
  VipsImage* rounded = nullptr;
  // The cast alone drops the fraction, turning 254.6 into 254, so rounding comes first. The cast
  // then clips, which matters because Lanczos can overshoot the range at sharp edges.
  Image r = check(vips.vips_round(in, &rounded, VIPS_OPERATION_ROUND_RINT, nullptr), &rounded, "vips_round");
  VipsImage* out = nullptr;
  return check(vips.vips_cast(r.get(), &out, VIPS_FORMAT_UCHAR, nullptr), &out, "vips_cast");
}

// Runs `resample` on the premultiplied picture and returns it unpremultiplied as 8-bit RGBA.
template <typename Resample>
Picture premultiplied(const Picture& rgba, Resample resample) {
  const vips_runtime::Library& vips = ensure_started();
  if (rgba.bands() != 4) throw core::ValueError("an RGBA picture is required");
  Image in = from_bytes(rgba.bytes(), rgba.width(), rgba.height(), 4);
  VipsImage* pre = nullptr;
  // Premultiplying gives floating-point samples, so the filter's results stay unrounded until
  // to_uchar. The resample step must keep four bands with alpha last, or the division back uses
  // the wrong band.
  Image p = check(vips.vips_premultiply(in.get(), &pre, nullptr), &pre, "vips_premultiply");
  Image scaled = resample(p.get());
  VipsImage* un = nullptr;
  Image u = check(vips.vips_unpremultiply(scaled.get(), &un, nullptr), &un, "vips_unpremultiply");
  Image out = to_uchar(u.get());
  Picture result = Picture::rgba(vips.vips_image_get_width(out.get()), vips.vips_image_get_height(out.get()));
  result.bytes() = to_bytes(out.get(), 4);
  return result;
}

}  // namespace

Picture reduce(const Picture& rgba, int factor) {
  return premultiplied(rgba, [factor](VipsImage* in) {
    const vips_runtime::Library& vips = ensure_started();
    VipsImage* out = nullptr;
    // vips_reduce takes shrink factors, not scales: a factor of 3 turns 72 pixels into 24.
    return check(vips.vips_reduce(in, &out, factor, factor, "kernel", VIPS_KERNEL_LANCZOS3, nullptr), &out,
                 "vips_reduce");
  });
}

Picture resize_to(const Picture& rgba, int width, int height) {
  Picture out = premultiplied(rgba, [&](VipsImage* in) {
    const vips_runtime::Library& vips = ensure_started();
    VipsImage* scaled = nullptr;
    // Each direction has its own scale, so the aspect ratio may change: 100 × 50 to 50 × 50 gives
    // 0.5 and 1.0.
    const double h = static_cast<double>(width) / rgba.width();
    const double v = static_cast<double>(height) / rgba.height();
    return check(vips.vips_resize(in, &scaled, h, "vscale", v, "kernel", VIPS_KERNEL_LANCZOS3, nullptr),
                 &scaled, "vips_resize");
  });
  if (out.width() != width || out.height() != height)
    throw core::RuntimeError("resampling gave an unexpected size");
  return out;
}

RgbPicture fit_cover(const RgbPicture& source, int width, int height) {
  const vips_runtime::Library& vips = ensure_started();
  Image in = from_bytes(source.bytes, source.width, source.height, 3);
  // The larger ratio makes both sides reach the target. From 800 × 200 to 1000 × 100 the ratios
  // are 1.25 and 0.5; 1.25 gives 1000 × 250, and the crop starts at row 75.
  const double scale = std::max(static_cast<double>(width) / source.width,
                                static_cast<double>(height) / source.height);
  VipsImage* scaled = nullptr;
  Image s = check(vips.vips_resize(in.get(), &scaled, scale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr),
                  &scaled, "vips_resize");
  const int sw = vips.vips_image_get_width(s.get()), sh = vips.vips_image_get_height(s.get());
  // Rounding may leave the scaled picture one pixel short of the target: stretch that pixel.
  Image covered = std::move(s);
  if (sw < width || sh < height) {
    VipsImage* wide = nullptr;
    // The picture stays at (0, 0) and its last column or row is repeated outwards. Without this
    // the crop would reach outside the image and fail.
    covered = check(vips.vips_embed(covered.get(), &wide, 0, 0, std::max(sw, width), std::max(sh, height),
                               "extend", VIPS_EXTEND_COPY, nullptr),
                    &wide, "vips_embed");
  }
  const int cw = vips.vips_image_get_width(covered.get()), ch = vips.vips_image_get_height(covered.get());
  VipsImage* cropped = nullptr;
  // An odd surplus is halved downwards, so the extra pixel is cut from the right or bottom.
  Image c = check(vips.vips_extract_area(covered.get(), &cropped, (cw - width) / 2, (ch - height) / 2, width,
                                    height, nullptr),
                  &cropped, "vips_extract_area");
  RgbPicture out{width, height, {}};
  VipsImage* cast = nullptr;
  Image u = check(vips.vips_cast(c.get(), &cast, VIPS_FORMAT_UCHAR, nullptr), &cast, "vips_cast");
  out.bytes = to_bytes(u.get(), 3);
  return out;
}

namespace {

// The file as 8-bit sRGB with `bands` bands (3: alpha dropped; 4: alpha added where missing).
Image load_srgb(const std::string& path, int bands) {
  const vips_runtime::Library& vips = ensure_started();
  // Sequential access streams the file from top to bottom, so the pixels may be read only once, as
  // to_bytes does.
  VipsImage* loaded = vips.vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (loaded == nullptr) fail("vips_image_new_from_file");
  Image in(loaded);
  VipsImage* srgb = nullptr;
  Image s = check(vips.vips_colourspace(in.get(), &srgb, VIPS_INTERPRETATION_sRGB, nullptr), &srgb,
                  "vips_colourspace");
  VipsImage* shaped = nullptr;
  // The conversion expands grey to three colour bands and carries alpha along. Three bands
  // therefore mean no alpha, and an opaque 255 is joined on; otherwise the leading bands are kept,
  // which drops alpha when three are asked for.
  Image t = bands == 4 && vips.vips_image_get_bands(s.get()) == 3
                ? check(vips.vips_bandjoin_const1(s.get(), &shaped, 255, nullptr), &shaped, "vips_bandjoin_const1")
                : check(vips.vips_extract_band(s.get(), &shaped, 0, "n", bands, nullptr), &shaped,
                        "vips_extract_band");
  VipsImage* cast = nullptr;
  return check(vips.vips_cast(t.get(), &cast, VIPS_FORMAT_UCHAR, nullptr), &cast, "vips_cast");
}

}  // namespace

RgbPicture load_rgb(const std::string& path) {
  const vips_runtime::Library& vips = ensure_started();
  Image u = load_srgb(path, 3);
  RgbPicture out{vips.vips_image_get_width(u.get()), vips.vips_image_get_height(u.get()), {}};
  out.bytes = to_bytes(u.get(), 3);
  return out;
}

Picture load_rgba(const std::string& path) {
  const vips_runtime::Library& vips = ensure_started();
  Image u = load_srgb(path, 4);
  Picture out = Picture::rgba(vips.vips_image_get_width(u.get()), vips.vips_image_get_height(u.get()));
  out.bytes() = to_bytes(u.get(), 4);
  return out;
}

void save_png(const Picture& picture, const std::string& path) {
  const vips_runtime::Library& vips = ensure_started();
  Image in = from_bytes(picture.bytes(), picture.width(), picture.height(), picture.bands());
  // The picture's own band count was passed on, so a mask is written with one channel. Compression
  // is lossless at any level.
  if (vips.vips_pngsave(in.get(), path.c_str(), "compression", 9, "strip", TRUE, nullptr) != 0)
    fail("vips_pngsave");
}

}  // namespace ambersheen

#include "photo/preview_decode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/text.h"
#include "photo/decode_failure.h"
#include "photo/decode_protocol.h"
#include "photo/heif_decode_check.h"
#include "photo/jpeg_layout.h"
#include "photo/vips_runtime.h"

namespace photo {
namespace {

struct Box {
  int width = 0;
  int height = 0;
};

using vips_runtime::ensure_started;

struct Unref {
  void operator()(gpointer object) const {
    if (object) ensure_started().g_object_unref(object);
  }
};
using Image = std::unique_ptr<VipsImage, Unref>;
using Source = std::unique_ptr<VipsSource, Unref>;

// libvips keeps its error texts in one buffer for the process; take what is there (and clear it).
std::string take_vips_error() {
  const vips_runtime::Library& vips = ensure_started();
  char* raw = vips.vips_error_buffer_copy();
  std::string text = core::strip(raw ? raw : "");
  vips.g_free(raw);
  return text;
}

// libvips' own texts ("source: bad seek to 15857") are no sentences for a person, and a failed decode
// has nothing of the file's to add: the failure reads as one sentence of ours, libvips' text its cause
// (for the log). A decoder that ran out of memory is told apart, since the child then answers that its
// limit was reached.
[[noreturn]] void fail_decode(const FailureContext& context) {
  const std::string detail = take_vips_error();
  if (detail.find("out of memory") != std::string::npos) throw std::bad_alloc();
  throw DecodeFailure({FailureCode::preview_undecodable}, context, std::make_exception_ptr(core::RuntimeError(detail)));
}

// Runs one libvips operation that makes a new image from `in`; fails the call as fail_decode does.
template <class Operation>
Image step(const FailureContext& context, Operation&& operation) {
  VipsImage* out = nullptr;
  if (operation(&out) != 0) {
    if (out) ensure_started().g_object_unref(out);
    fail_decode(context);
  }
  return Image(out);
}

// The picture's bytes as libvips reads them, in place: they outlive the decode.
Source source_of(std::string_view bytes, const FailureContext& context) {
  VipsSource* source = ensure_started().vips_source_new_from_memory(bytes.data(), bytes.size());
  if (!source) fail_decode(context);
  return Source(source);
}

[[noreturn]] void too_large(const FailureContext& context, uint64_t width, uint64_t height) {
  throw DecodeFailure({FailureCode::preview_too_large, {width, height}}, context);
}

enum class Format { jpeg, png, heif };

// The loader libvips picks from the content, when it is one of the three we accept.
Format recognise(VipsSource* source, const FailureContext& context) {
  const char* loader = ensure_started().vips_foreign_find_load_source(source);
  take_vips_error();  // "not in a known format" is ours to word
  const std::string name = loader ? loader : "";
  if (name == "VipsForeignLoadJpegSource") return Format::jpeg;
  if (name == "VipsForeignLoadPngSource") return Format::png;
  if (name == "VipsForeignLoadHeifSource") return Format::heif;
  throw DecodeFailure({FailureCode::preview_not_a_picture}, context);
}

// How much the decoder reduces the picture on load: a JPEG's scale (1, 2, 4 or 8), or a HEIF file's
// thumbnail in place of its picture.
struct Reduction {
  int shrink = 1;
  bool thumbnail = false;
};

// Loads lazily: only the header is read until pixels are asked for. Truncated data fails the decode.
Image load(VipsSource* source, Format format, Reduction reduction, const FailureContext& context) {
  const vips_runtime::Library& vips = ensure_started();
  return step(context, [&](VipsImage** out) {
    switch (format) {
      case Format::jpeg:
        return vips.vips_jpegload_source(source, out, "shrink", reduction.shrink, "fail_on", VIPS_FAIL_ON_TRUNCATED,
                                         "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
      case Format::png:
        return vips.vips_pngload_source(source, out, "fail_on", VIPS_FAIL_ON_TRUNCATED, "access", VIPS_ACCESS_SEQUENTIAL,
                                        nullptr);
      case Format::heif:
        return vips.vips_heifload_source(source, out, "thumbnail", gboolean(reduction.thumbnail), "fail_on",
                                         VIPS_FAIL_ON_TRUNCATED, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    }
    return -1;
  });
}

// Bytes a pixel of the image takes as the loader delivers it (16-bit samples where the file has them).
uint64_t pixel_bytes(VipsImage* image) {
  const vips_runtime::Library& vips = ensure_started();
  return uint64_t(vips.vips_format_sizeof_unsafe(image->BandFmt)) * uint64_t(vips.vips_image_get_bands(image));
}

// Costs of a JPEG file its header does not show: its number of scans, and the coefficients of the
// whole picture that libjpeg holds for a progressive one (at full size, whatever the scale).
void check_jpeg_layout(std::string_view file, uint64_t width, uint64_t height, const FailureContext& context) {
  const JpegLayout layout = read_jpeg_layout(file);
  if (layout.scans > kMaxPreviewJpegScans)
    throw DecodeFailure({FailureCode::preview_too_many_scans, {layout.scans}}, context);
  if (layout.coefficient_bytes > kMaxPreviewDecodedBytes) too_large(context, width, height);
}

// What decoding the image libvips shows of a HEIF file and that image's first thumbnail (which libvips
// decodes to look at it) would make, worked out before libheif reads the file; see heif_decode_check.h.
photo::HeifDecodeCheck heif_decode_check(std::string_view file, const FailureContext& context) {
  const photo::HeifDecodeCheck check = photo::check_heif_decode(file, photo::HeifDecodeStart::preview);
  if (check.fault)
    throw DecodeFailure({FailureCode::preview_heif_refused, {static_cast<uint64_t>(*check.fault), check.found}},
                        context);
  return check;
}

// Bytes a pixel takes at the most as libvips' HEIF loader delivers it: 16-bit RGBA.
constexpr uint64_t kDeepestHeifPixelBytes = 8;

// Every picture one decode makes, a composed image's canvas and each coded picture, is held to the caps
// at the depth the loader delivers, and so are the coded pictures in all and their number.
void check_heif_pictures(const photo::HeifDecodeCost& cost, uint64_t pixel_bytes, const FailureContext& context) {
  if (cost.coded_pictures > photo::kMaxHeifCodedPictures)
    throw DecodeFailure({FailureCode::preview_too_many_tiles, {cost.coded_pictures}}, context);
  const uint64_t cap = std::min(context.max_pixels, kMaxPreviewDecodedBytes / std::max<uint64_t>(pixel_bytes, 1));
  if (cost.largest_width * cost.largest_height > cap) too_large(context, cost.largest_width, cost.largest_height);
  if (cost.coded_pixels > heif_decoded_pixels_cap(cap))
    throw DecodeFailure({FailureCode::preview_too_many_pixels, {cost.coded_pixels}}, context);
}

// The strongest JPEG reduction (1/2, 1/4, 1/8) whose picture still covers the box on both sides;
// the decoder rounds reduced sides up.
int jpeg_shrink_for(int width, int height, Box box) {
  for (int shrink : {8, 4, 2}) {
    const int w = (width + shrink - 1) / shrink;
    const int h = (height + shrink - 1) / shrink;
    if (w >= box.width && h >= box.height) return shrink;
  }
  return 1;
}

// The size that fits `box` with the aspect ratio of width x height kept, each side the whole pixel
// count that best keeps the ratio (ties to the smaller), at least 1. A picture that already fits
// keeps its size.
Box fitted_size(int width, int height, Box box) {
  if (box.width >= width && box.height >= height) return Box{width, height};
  const double aspect = double(width) / double(height);
  auto best = [](double exact, auto&& error) {
    const double low = std::floor(exact), high = std::ceil(exact);
    return std::max(1, int(error(low) <= error(high) ? low : high));
  };
  if (double(box.width) / double(box.height) >= aspect) {
    const int w = best(box.height * aspect, [&](double n) { return std::fabs(aspect - n / box.height); });
    return Box{w, box.height};
  }
  const int h = best(box.width / aspect, [&](double n) { return n == 0 ? 0.0 : std::fabs(aspect - box.width / n); });
  return Box{box.width, h};
}

// Computes the preview on the calling thread: one region over the small result pulls the pipeline
// through, the loader's rows shrunk as they come, so no picture is held whole but the result (and
// what a decoder keeps itself). libvips' own evaluation spreads the work over its worker threads,
// and there a decode error can be lost: the loader's tile cache blacks out the failed tile, and the
// evaluation sometimes completes as if nothing had happened (a truncated JPEG came out as a picture a
// few times in a hundred, more often behind a resize). A region prepared on this thread returns the
// loader's error every time.
DecodedPreview render_in_this_thread(VipsImage* image, const FailureContext& context) {
  const vips_runtime::Library& vips = ensure_started();
  DecodedPreview picture;
  picture.width = vips.vips_image_get_width(image);
  picture.height = vips.vips_image_get_height(image);
  if (vips.vips_image_get_bands(image) != 3 || vips.vips_image_get_format(image) != VIPS_FORMAT_UCHAR)
    throw DecodeFailure({FailureCode::preview_unexpected_format}, context);
  std::unique_ptr<VipsRegion, Unref> region(vips.vips_region_new(image));
  VipsRect all{0, 0, picture.width, picture.height};
  if (!region || vips.vips_region_prepare(region.get(), &all) != 0) fail_decode(context);
  const size_t row_bytes = size_t(picture.width) * 3;
  picture.rgb.resize(row_bytes * size_t(picture.height));
  for (int y = 0; y < picture.height; ++y)  // the region is the whole image: it starts at (0, 0)
    std::memcpy(picture.rgb.data() + row_bytes * size_t(y), region->data + size_t(y) * size_t(region->bpl), row_bytes);
  return picture;
}

}  // namespace

DecodedPreview render_preview(std::string_view bytes, int box_width, int box_height, uint64_t max_pixels,
                              const std::string& label) {
  const Box size{box_width, box_height};
  const vips_runtime::Library& vips = ensure_started();
  const FailureContext context{RequestKind::preview, label, max_pixels, bytes.size()};

  const Source source = source_of(bytes, context);
  const Format format = recognise(source.get(), context);
  std::optional<photo::HeifDecodeCheck> heif;
  if (format == Format::heif) heif = heif_decode_check(bytes, context);

  // The header alone: what the file states is checked before any pixel is decoded.
  Image image = load(source.get(), format, {}, context);
  const int stored_width = vips.vips_image_get_width(image.get());
  const int stored_height = vips.vips_image_get_height(image.get());
  if (uint64_t(stored_width) * uint64_t(stored_height) > max_pixels) too_large(context, stored_width, stored_height);
  if (format == Format::jpeg) check_jpeg_layout(bytes, stored_width, stored_height, context);

  // The upright size decides the fit. HEIF pictures come upright from libheif, and libvips then
  // drops their EXIF orientation, so no picture is turned twice.
  const bool swap = vips.vips_image_get_orientation_swap(image.get());
  const Box upright_full = swap ? Box{stored_height, stored_width} : Box{stored_width, stored_height};
  const Box target = fitted_size(upright_full.width, upright_full.height, size);
  // The resize works on the picture as stored; the turn follows on the small result.
  const Box target_stored = swap ? Box{target.height, target.width} : target;

  // Reduced on load where the format allows it: the JPEG decoder's scale, or the thumbnail of a HEIF
  // file when it still covers the preview (libheif turns it upright like the picture). Only what is
  // decoded is held to the caps: the thumbnail, which libvips decodes as it loads it, and the photo
  // when the thumbnail does not serve.
  if (format == Format::jpeg) {
    const int shrink = jpeg_shrink_for(stored_width, stored_height, size);
    if (shrink > 1) image = load(source.get(), format, {.shrink = shrink}, context);
  } else if (format == Format::heif) {
    if (heif->thumbnail) check_heif_pictures(*heif->thumbnail, kDeepestHeifPixelBytes, context);
    Image thumbnail = load(source.get(), format, {.thumbnail = true}, context);
    const int width = vips.vips_image_get_width(thumbnail.get()), height = vips.vips_image_get_height(thumbnail.get());
    if (width >= target.width && height >= target.height && uint64_t(width) * uint64_t(height) <
                                                                uint64_t(stored_width) * uint64_t(stored_height))
      image = std::move(thumbnail);
    else
      check_heif_pictures(heif->cost, pixel_bytes(image.get()), context);
  }
  // What the decoder delivers is held to the cap: at 16 bits a sample where the file has them, as
  // libvips' PNG and HEIF loaders deliver them.
  const uint64_t loaded_pixels =
      uint64_t(vips.vips_image_get_width(image.get())) * uint64_t(vips.vips_image_get_height(image.get()));
  if (loaded_pixels > kMaxPreviewDecodedBytes / pixel_bytes(image.get())) too_large(context, stored_width, stored_height);

  image = step(context, [&](VipsImage** out) { return vips.vips_colourspace(image.get(), out, VIPS_INTERPRETATION_sRGB, nullptr); });
  const bool alpha = vips.vips_image_hasalpha(image.get());
  if (alpha)  // without premultiplying, the colour of transparent pixels bleeds into the edges
    image = step(context, [&](VipsImage** out) { return vips.vips_premultiply(image.get(), out, nullptr); });
  const int width = vips.vips_image_get_width(image.get());
  const int height = vips.vips_image_get_height(image.get());
  if (width != target_stored.width || height != target_stored.height) {
    const double hscale = double(target_stored.width) / width;
    const double vscale = double(target_stored.height) / height;
    image = step(context, [&](VipsImage** out) {
      return vips.vips_resize(image.get(), out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr);
    });
  }
  if (alpha) image = step(context, [&](VipsImage** out) { return vips.vips_unpremultiply(image.get(), out, nullptr); });
  image = step(context, [&](VipsImage** out) { return vips.vips_cast_uchar(image.get(), out, nullptr); });
  image = step(context, [&](VipsImage** out) { return vips.vips_extract_band(image.get(), out, 0, "n", 3, nullptr); });
  image = step(context, [&](VipsImage** out) { return vips.vips_autorot(image.get(), out, nullptr); });

  DecodedPreview picture = render_in_this_thread(image.get(), context);
  if (picture.width != target.width || picture.height != target.height)
    throw DecodeFailure({FailureCode::preview_unexpected_size}, context);
  return picture;
}

}  // namespace photo

// load_thumbnail: one guarded libvips decode of a local photo into a small RGB picture.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/errors.h"
#include "core/posix_io.h"
#include "core/text.h"
#include "window/services/thumbnails.h"
#include "window/services/vips_runtime.h"

namespace thumbnails {
namespace {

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

[[noreturn]] void fail_decode(const std::string& path) {
  std::string detail = take_vips_error();
  throw core::RuntimeError("The picture " + path + " could not be decoded" + (detail.empty() ? "." : ": " + detail));
}

// Runs one libvips operation that makes a new image from `in`; fails the call with libvips' text.
template <class Operation>
Image step(const std::string& path, Operation&& operation) {
  VipsImage* out = nullptr;
  if (operation(&out) != 0) {
    if (out) ensure_started().g_object_unref(out);
    fail_decode(path);
  }
  return Image(out);
}

// The decoder works on a private copy of the file, read once: libvips would read the file itself as
// the decoder asks for data, and libheif asserts, ending the program, when a file that another
// process (a sync client, a transfer) shrinks meanwhile ends before the length libvips took when it
// opened it. The copy is owned by a libvips blob, so it lives as long as anything still reads it.
// Only regular files are read (a FIFO would block the thread for ever).
Source snapshot_source(const std::string& path) {
  const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    const int err = errno;
    throw core::OsError("Could not open the picture " + path + ": " + core::errno_text(err), err);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
    throw core::OsError("The picture " + path + " is not a regular file.", S_ISREG(info.st_mode) ? errno : EINVAL);
  if (uint64_t(info.st_size) > kMaxPreviewFileBytes)
    throw core::RuntimeError("The picture " + path + " is too large to preview (" +
                             core::group_thousands(int64_t(info.st_size)) + " bytes).");
  // A file that grows meanwhile is read as long as it was; one that shrinks is a truncated picture.
  const size_t size = size_t(info.st_size);
  std::unique_ptr<void, decltype(&std::free)> copy(std::malloc(size ? size : 1), &std::free);
  if (!copy) throw core::RuntimeError("The picture " + path + " is too large to preview (out of memory).");
  const size_t length = core::read_full(fd.get(), copy.get(), size, path);

  const vips_runtime::Library& vips = ensure_started();
  constexpr VipsCallbackFn free_copy = [](void* data, void*) {
    std::free(data);
    return 0;
  };
  VipsBlob* blob = vips.vips_blob_new(free_copy, copy.get(), length);
  if (!blob) fail_decode(path);
  copy.release();  // the blob's now
  VipsSource* source = vips.vips_source_new_from_blob(blob);
  vips.vips_area_unref(&blob->area);  // the source holds its own reference
  if (!source) fail_decode(path);
  return Source(source);
}

enum class Format { jpeg, png, heif };

// The loader libvips picks from the content, when it is one of the three we accept.
Format recognise(VipsSource* source, const std::string& path) {
  const char* loader = ensure_started().vips_foreign_find_load_source(source);
  take_vips_error();  // "not in a known format" is ours to word
  const std::string name = loader ? loader : "";
  if (name == "VipsForeignLoadJpegSource") return Format::jpeg;
  if (name == "VipsForeignLoadPngSource") return Format::png;
  if (name == "VipsForeignLoadHeifSource") return Format::heif;
  throw core::RuntimeError("The file " + path + " is not a JPEG, PNG or HEIF picture.");
}

// Loads lazily: only the header is read until pixels are asked for. Truncated data fails the decode.
Image load(VipsSource* source, Format format, int shrink, const std::string& path) {
  const vips_runtime::Library& vips = ensure_started();
  return step(path, [&](VipsImage** out) {
    switch (format) {
      case Format::jpeg:
        return vips.vips_jpegload_source(source, out, "shrink", shrink, "fail_on", VIPS_FAIL_ON_TRUNCATED, "access",
                                    VIPS_ACCESS_SEQUENTIAL, nullptr);
      case Format::png:
        return vips.vips_pngload_source(source, out, "fail_on", VIPS_FAIL_ON_TRUNCATED, "access", VIPS_ACCESS_SEQUENTIAL,
                                   nullptr);
      case Format::heif:
        return vips.vips_heifload_source(source, out, "fail_on", VIPS_FAIL_ON_TRUNCATED, "access",
                                    VIPS_ACCESS_SEQUENTIAL, nullptr);
    }
    return -1;
  });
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

// Decodes the whole picture into memory on the calling thread. libvips' own evaluation spreads the
// work over its worker threads, and there a decode error can be lost: the loader's tile cache blacks
// out the failed tile, and the evaluation sometimes completes as if nothing had happened (a truncated
// JPEG came out as a picture a few times in a hundred, more often behind a resize). One region
// prepared on this thread returns the loader's error every time.
Image decode_in_this_thread(VipsImage* image, const std::string& path) {
  const vips_runtime::Library& vips = ensure_started();
  const int width = vips.vips_image_get_width(image), height = vips.vips_image_get_height(image);
  const size_t pixel_bytes = size_t(vips.vips_format_sizeof_unsafe(image->BandFmt)) * size_t(image->Bands);
  const size_t row_bytes = pixel_bytes * size_t(width);
  VipsImage* copy = nullptr;
  {
    std::unique_ptr<VipsRegion, Unref> region(vips.vips_region_new(image));
    VipsRect all{0, 0, width, height};
    if (!region || vips.vips_region_prepare(region.get(), &all) != 0) fail_decode(path);
    // The start of row y of the prepared region.
    auto row = [&](int y) {
      const VipsRegion& r = *region;
      return r.data + size_t(y - r.valid.top) * r.bpl + size_t(0 - r.valid.left) * pixel_bytes;
    };
    if (size_t(region->bpl) == row_bytes) {
      copy = vips.vips_image_new_from_memory_copy(row(0), row_bytes * size_t(height), width,
                                             height, vips.vips_image_get_bands(image), vips.vips_image_get_format(image));
    } else {
      std::vector<uint8_t> pixels(row_bytes * size_t(height));
      for (int y = 0; y < height; ++y)
        std::memcpy(pixels.data() + row_bytes * size_t(y), row(y), row_bytes);
      copy = vips.vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, vips.vips_image_get_bands(image),
                                             vips.vips_image_get_format(image));
    }
  }
  if (!copy) fail_decode(path);
  Image plain(copy);
  // What the later steps read of the loader's header: the interpretation and the orientation.
  Image out = step(path, [&](VipsImage** tagged) {
    return vips.vips_copy(plain.get(), tagged, "interpretation", vips.vips_image_get_interpretation(image), nullptr);
  });
  vips.vips_image_set_int(out.get(), VIPS_META_ORIENTATION, vips.vips_image_get_orientation(image));
  return out;
}

}  // namespace

bool has_preview_extension(std::string_view path) {
  const std::string extension = core::ascii_lower(core::splitext(path).second);
  return std::find(PHOTO_PREVIEW_EXTENSIONS.begin(), PHOTO_PREVIEW_EXTENSIONS.end(), extension) !=
         PHOTO_PREVIEW_EXTENSIONS.end();
}

std::optional<Picture> load_thumbnail(const std::string& path, Box size, uint64_t max_pixels) {
  if (!has_preview_extension(path)) return std::nullopt;
  if (size.width < 1 || size.height < 1) throw core::ValueError("A preview box needs a width and a height of at least 1.");
  const vips_runtime::Library& vips = ensure_started();

  Source source = snapshot_source(path);
  const Format format = recognise(source.get(), path);

  // The header alone: its size is checked before any pixel is decoded.
  Image image = load(source.get(), format, 1, path);
  const int stored_width = vips.vips_image_get_width(image.get());
  const int stored_height = vips.vips_image_get_height(image.get());
  if (uint64_t(stored_width) * uint64_t(stored_height) > max_pixels)
    throw core::RuntimeError("The picture " + path + " is too large to preview (" + std::to_string(stored_width) +
                             " x " + std::to_string(stored_height) + " pixels).");
  if (format == Format::jpeg) {
    const int shrink = jpeg_shrink_for(stored_width, stored_height, size);
    if (shrink > 1) image = load(source.get(), format, shrink, path);
  }
  image = decode_in_this_thread(image.get(), path);
  source.reset();

  // The upright size decides the fit. HEIF pictures come upright from libheif, and libvips then
  // drops their EXIF orientation, so no picture is turned twice.
  const bool swap = vips.vips_image_get_orientation_swap(image.get());
  const Box upright_full = swap ? Box{stored_height, stored_width} : Box{stored_width, stored_height};
  const Box target = fitted_size(upright_full.width, upright_full.height, size);
  // The resize works on the picture as stored; the turn follows on the small result.
  const Box target_stored = swap ? Box{target.height, target.width} : target;

  image = step(path, [&](VipsImage** out) { return vips.vips_colourspace(image.get(), out, VIPS_INTERPRETATION_sRGB, nullptr); });
  const bool alpha = vips.vips_image_hasalpha(image.get());
  if (alpha)  // without premultiplying, the colour of transparent pixels bleeds into the edges
    image = step(path, [&](VipsImage** out) { return vips.vips_premultiply(image.get(), out, nullptr); });
  const int width = vips.vips_image_get_width(image.get());
  const int height = vips.vips_image_get_height(image.get());
  if (width != target_stored.width || height != target_stored.height) {
    const double hscale = double(target_stored.width) / width;
    const double vscale = double(target_stored.height) / height;
    image = step(path, [&](VipsImage** out) {
      return vips.vips_resize(image.get(), out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr);
    });
  }
  if (alpha) image = step(path, [&](VipsImage** out) { return vips.vips_unpremultiply(image.get(), out, nullptr); });
  image = step(path, [&](VipsImage** out) { return vips.vips_cast_uchar(image.get(), out, nullptr); });
  image = step(path, [&](VipsImage** out) { return vips.vips_extract_band(image.get(), out, 0, "n", 3, nullptr); });
  image = step(path, [&](VipsImage** out) { return vips.vips_autorot(image.get(), out, nullptr); });

  Picture picture;
  picture.width = vips.vips_image_get_width(image.get());
  picture.height = vips.vips_image_get_height(image.get());
  if (picture.width != target.width || picture.height != target.height || vips.vips_image_get_bands(image.get()) != 3)
    throw core::RuntimeError("The preview of " + path + " came out at an unexpected size.");
  size_t bytes = 0;
  void* pixels = vips.vips_image_write_to_memory(image.get(), &bytes);
  if (!pixels) fail_decode(path);
  std::unique_ptr<void, decltype(vips.g_free)> owned(pixels, vips.g_free);
  if (bytes != size_t(picture.width) * size_t(picture.height) * 3)
    throw core::RuntimeError("The preview of " + path + " came out at an unexpected size.");
  const auto* begin = static_cast<const uint8_t*>(pixels);
  picture.rgb.assign(begin, begin + bytes);
  return picture;
}

}  // namespace thumbnails

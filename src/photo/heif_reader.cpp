#include "photo/heif_reader.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/text.h"
#include "photo/decode_failure.h"
#include "photo/decode_protocol.h"
#include "photo/heif_decode_check.h"
#include "photo/heif_library.h"

namespace photo {
namespace {

struct ContextFree {
  void operator()(heif_context* ctx) const { heif_library().heif_context_free(ctx); }
};
struct HandleRelease {
  void operator()(heif_image_handle* handle) const { heif_library().heif_image_handle_release(handle); }
};
struct OptionsFree {
  void operator()(heif_decoding_options* options) const { heif_library().heif_decoding_options_free(options); }
};

// The failures of the decode are worded for the JPEG copy of `file` under `max_pixels`.
FailureContext failure_context(std::string_view file, uint64_t max_pixels) {
  return FailureContext{RequestKind::jpeg_copy, {}, max_pixels, file.size()};
}

// HEIF files start with an "ftyp" box; libheif wants at least 12 bytes to judge the brand.
void require_heif_signature(std::string_view file, const FailureContext& context) {
  const std::string_view head = file.substr(0, 64);
  const heif_filetype_result kind =
      head.size() < 12 ? heif_filetype_no
                       : heif_library().heif_check_filetype(reinterpret_cast<const uint8_t*>(head.data()),
                                                            static_cast<int>(head.size()));
  if (kind == heif_filetype_yes_unsupported) throw DecodeFailure({FailureCode::heif_unsupported_kind}, context);
  if (kind != heif_filetype_yes_supported) throw DecodeFailure({FailureCode::not_heif}, context);
}

[[noreturn]] void too_large(uint64_t width, uint64_t height, const FailureContext& context) {
  throw DecodeFailure({FailureCode::convert_too_large, {width, height}}, context);
}

// `failure` is FailureCode::heif_read_error or heif_decode_error.
void check(const heif_error& err, FailureCode failure, const FailureContext& context) {
  if (err.code == heif_error_Ok) return;
  const char* message = err.message != nullptr ? err.message : "";
  // libheif refuses an image over its size limit with "... Image size <w>x<h> exceeds ...".
  const char* size_text = std::strstr(message, "Image size ");
  uint64_t width = 0;
  uint64_t height = 0;
  if (err.subcode == heif_suberror_Security_limit_exceeded && size_text != nullptr &&
      std::sscanf(size_text, "Image size %" SCNu64 "x%" SCNu64, &width, &height) == 2 &&
      width * height > context.max_pixels)
    too_large(width, height, context);
  // A decoder that ran out of memory (libheif reports its own limits under the same code): the decode
  // child answers that its limit was reached.
  if (err.code == heif_error_Memory_allocation_error && err.subcode != heif_suberror_Security_limit_exceeded)
    throw std::bad_alloc();
  // libheif's own words (which sometimes end with a line break) go to the log only.
  throw DecodeFailure({failure, libheif_error_numbers(err.code, err.subcode)}, context,
                      std::make_exception_ptr(core::RuntimeError(core::strip(message))));
}

std::string exif_block_of(const heif_image_handle* handle, const FailureContext& context) {
  heif_item_id id = 0;
  if (heif_library().heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) < 1) return "";
  std::string block(heif_library().heif_image_handle_get_metadata_size(handle, id), '\0');
  if (block.empty()) return "";
  check(heif_library().heif_image_handle_get_metadata(handle, id, block.data()), FailureCode::heif_read_error, context);
  return block;
}

std::string icc_profile_of(const heif_image_handle* handle, const FailureContext& context) {
  std::string icc(heif_library().heif_image_handle_get_raw_color_profile_size(handle), '\0');
  if (icc.empty()) return "";
  check(heif_library().heif_image_handle_get_raw_color_profile(handle, icc.data()), FailureCode::heif_read_error,
        context);
  return icc;
}

// What decoding the photo would make, held to the cap before libheif reads the file.
HeifDecodeCost check_decode_cost(std::string_view file, const FailureContext& context) {
  const HeifDecodeCheck check = check_heif_decode(file, HeifDecodeStart::primary);
  const HeifDecodeCost& cost = check.cost;
  if (check.fault)
    throw DecodeFailure({FailureCode::heif_refused, {static_cast<uint64_t>(*check.fault), check.found}}, context);
  if (cost.coded_pictures > kMaxHeifCodedPictures)
    throw DecodeFailure({FailureCode::convert_too_many_tiles, {cost.coded_pictures}}, context);
  if (cost.largest_width * cost.largest_height > context.max_pixels)
    too_large(cost.largest_width, cost.largest_height, context);
  if (cost.coded_pixels > heif_decoded_pixels_cap(context.max_pixels))
    throw DecodeFailure({FailureCode::convert_too_many_pixels, {cost.coded_pixels}}, context);
  return cost;
}

void check_pixel_count(int64_t width, int64_t height, const FailureContext& context) {
  if (width <= 0 || height <= 0) throw DecodeFailure({FailureCode::heif_no_size}, context);
  // Each side is below 2^32, so the product cannot overflow.
  if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > context.max_pixels)
    too_large(static_cast<uint64_t>(width), static_cast<uint64_t>(height), context);
}

// libheif's own limit on each side of an image (it refuses a grid or overlay canvas of this size).
constexpr uint64_t kLibheifSideLimit = 32768;

// The limit libheif is given for the longest side of any picture the decode makes: one past the
// longest side checked, in whole coding blocks (a coded picture's size, which libheif also holds to
// the limit). libheif (Debian's 1.15.1) takes the same figure as its budget for what one decode makes
// in all, the canvas of each grid and overlay and every coded picture: twice its square in pixels
// (measured). A photo with an alpha picture as large as itself makes two canvases and two sets of
// tiles, more than that for its longest side; the limit is raised until its budget holds all the decode
// makes, which the check counted and held to the cap before.
uint64_t side_limit(const HeifDecodeCost& cost, uint64_t stated_side) {
  const uint64_t longest_side = std::max(stated_side, cost.longest_side);
  const double decoded = static_cast<double>(cost.canvas_pixels + cost.coded_pixels);
  const auto budget_side = static_cast<uint64_t>(std::ceil(std::sqrt(decoded / 2)));
  return std::min(std::max(heif_whole_blocks(longest_side) + 1, budget_side), kLibheifSideLimit);
}

}  // namespace

void HeifPhoto::ImageRelease::operator()(heif_image* image) const { heif_library().heif_image_release(image); }

void HeifPhoto::release_pixels() {
  image_.reset();
  pixels_ = RgbPixels{};
}

HeifPhoto read_heif_photo(std::string_view file, uint64_t max_pixels) {
  const FailureContext context = failure_context(file, max_pixels);
  // libheif would report a JPEG or junk only as a missing box; say plainly what is wrong.
  require_heif_signature(file, context);
  const HeifDecodeCost cost = check_decode_cost(file, context);
  libheif_can_decode_hevc();  // makes sure libheif is initialised
  std::unique_ptr<heif_context, ContextFree> ctx(heif_library().heif_context_alloc());
  check(heif_library().heif_context_read_from_memory_without_copy(ctx.get(), file.data(), file.size(), nullptr),
        FailureCode::heif_read_error, context);
  heif_image_handle* raw_handle = nullptr;
  check(heif_library().heif_context_get_primary_image_handle(ctx.get(), &raw_handle), FailureCode::heif_read_error,
        context);
  std::unique_ptr<heif_image_handle, HandleRelease> handle(raw_handle);

  // Before decoding: the stored size and the size after transformations (the pictures the decode
  // makes were held to the cap before libheif read the file).
  const int64_t ispe_width = heif_library().heif_image_handle_get_ispe_width(handle.get());
  const int64_t ispe_height = heif_library().heif_image_handle_get_ispe_height(handle.get());
  const int64_t shown_width = heif_library().heif_image_handle_get_width(handle.get());
  const int64_t shown_height = heif_library().heif_image_handle_get_height(handle.get());
  check_pixel_count(ispe_width, ispe_height, context);
  check_pixel_count(shown_width, shown_height, context);
  const auto stated_side = static_cast<uint64_t>(std::max({ispe_width, ispe_height, shown_width, shown_height}));
  // And libheif itself refuses any canvas with a longer side than the sizes checked here.
  heif_library().heif_context_set_maximum_image_size_limit(ctx.get(), static_cast<int>(side_limit(cost, stated_side)));

  HeifPhoto photo;
  photo.exif_block_ = exif_block_of(handle.get(), context);
  photo.icc_profile_ = icc_profile_of(handle.get(), context);

  std::unique_ptr<heif_decoding_options, OptionsFree> options(heif_library().heif_decoding_options_alloc());
  options->convert_hdr_to_8bit = 1;  // 10-bit photos become 8-bit RGB
  options->strict_decoding = 1;      // damaged data is an error, not a best-effort picture
  heif_image* raw_image = nullptr;
  check(heif_library().heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                          options.get()),
        FailureCode::heif_decode_error, context);
  photo.image_.reset(raw_image);

  int stride = 0;
  const uint8_t* data = heif_library().heif_image_get_plane_readonly(raw_image, heif_channel_interleaved, &stride);
  const int width = heif_library().heif_image_get_width(raw_image, heif_channel_interleaved);
  const int height = heif_library().heif_image_get_height(raw_image, heif_channel_interleaved);
  if (data == nullptr || heif_library().heif_image_get_chroma_format(raw_image) != heif_chroma_interleaved_RGB ||
      heif_library().heif_image_get_bits_per_pixel_range(raw_image, heif_channel_interleaved) != 8 || width <= 0 ||
      height <= 0 || stride < 3 * width)
    throw DecodeFailure({FailureCode::heif_not_rgb}, context);
  photo.pixels_ = RgbPixels{data, static_cast<size_t>(stride), static_cast<uint32_t>(width),
                            static_cast<uint32_t>(height)};
  return photo;
}

bool libheif_can_decode_hevc() {
  static const bool ok = [] {
    try {
      const HeifLibrary& heif = heif_library();
      if (heif.heif_init(nullptr).code != heif_error_Ok) return false;
      return heif.heif_have_decoder_for_format(heif_compression_HEVC) != 0;
    } catch (const DecodeFailure&) {
      return false;  // no libheif: no decoder
    }
  }();
  return ok;
}

}  // namespace photo

// Reading one HEIF photo with libheif: its primary image decoded to 8-bit RGB, turned upright as the
// file's transformations say, with the raw EXIF block and ICC profile beside it. The JPEG copy runs it
// in a decode child (decode_child.h), never in the program's own process. Safe to use from several
// threads at once (each call has its own libheif context).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "photo/jpeg_codec.h"

struct heif_image;

namespace photo {

// A decoded photo. Owns the pixels; movable, not copyable.
class HeifPhoto {
 public:
  HeifPhoto() = default;
  HeifPhoto(HeifPhoto&&) noexcept = default;
  HeifPhoto& operator=(HeifPhoto&&) noexcept = default;

  // Interleaved 8-bit RGB (three channels; an alpha channel of the source is dropped).
  RgbPixels pixels() const { return pixels_; }
  // The first "Exif" metadata block exactly as libheif returns it (4-byte offset first); "" if none.
  const std::string& exif_block() const { return exif_block_; }
  // The ICC profile from the file's colour information; "" if the file has none.
  const std::string& icc_profile() const { return icc_profile_; }
  // Releases the pixels (the metadata stays).
  void release_pixels();

 private:
  friend HeifPhoto read_heif_photo(std::string_view file, uint64_t max_pixels);
  struct ImageRelease {
    void operator()(heif_image* image) const;
  };
  std::unique_ptr<heif_image, ImageRelease> image_;
  RgbPixels pixels_;
  std::string exif_block_;
  std::string icc_profile_;
};

// Photos with more pixels than this are refused before decoding: the decoded planes and the RGB copy
// of a larger one would take more memory than several workers can safely hold at once. It leaves
// room for 48-megapixel photos and the camera's panoramas.
inline constexpr uint64_t kMaxConvertPixels = 100'000'000;

// The file is read whole into memory before anything is decoded (by the caller, who takes its
// snapshot), so larger files are refused unread. A phone's 48-megapixel HEIC takes 5 to 15 MB, and a
// photo at the pixel cap coded as densely some 30 MB; this leaves twice that.
inline constexpr uint64_t kMaxConvertFileBytes = 64ull << 20;

// Decodes the primary image of the HEIF file held in `file` (which libheif reads in place during the
// call). Throws DecodeFailure (decode_failure.h, the JPEG copy's codes) with a text for the user when
// it is not HEIF ("The file is not a HEIC or HEIF photo."), when libheif cannot read or decode it
// ("Cannot read the HEIC photo: " / "Cannot decode the HEIC photo: " + our phrase for libheif's error
// code and its numbers, e.g. "the HEIF decoder found it damaged (libheif error 2.101)."; libheif's own
// text is the cause), and when width x height exceeds `max_pixels` ("The photo is too large to convert
// to JPEG (...)."); std::bad_alloc when libheif ran out of memory. Before libheif reads the file, what decoding the primary image would make is worked
// out (see heif_decode_check.h) and held to the cap: each picture, a coded picture at the size its
// parameter sets give or the canvas of a grid or overlay as its data declares it ("The photo is too
// large to convert to JPEG (<w> x <h> pixels; at most <n> pixels)."), the coded pictures in all ("The
// photo is too large to convert to JPEG (its pictures hold <n> pixels in all; at most <m> pixels)."),
// their number ("The photo has too many tiles to convert to JPEG (<n> tiles; at most 512 tiles).")
// and a file refused whatever the cap ("Cannot read the HEIC photo: " + heif_fault_reason, e.g. "one
// of its pictures is coded at a size other than the file states."). libheif is then told to refuse
// any canvas with a longer side than the sizes checked, or than its budget for all the decode makes
// needs.
HeifPhoto read_heif_photo(std::string_view file, uint64_t max_pixels = kMaxConvertPixels);

// True when libheif has a decoder for HEVC-coded images (HEIC); false also when libheif cannot be
// loaded. Loads and initialises libheif once per process (it is never shut down); a decode child calls
// it before it confines itself, since libheif's start loads its codecs.
bool libheif_can_decode_hevc();

}  // namespace photo

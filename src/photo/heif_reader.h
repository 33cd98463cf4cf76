// Reading one HEIF photo with libheif: its primary image decoded to 8-bit RGB, turned upright as the
// file's transformations say, with the raw EXIF block and ICC profile beside it. Safe to use from
// several threads at once (each call has its own libheif context).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/posix_io.h"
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
  friend HeifPhoto read_heif_photo(const std::string& path, uint64_t max_pixels,
                                   const core::SnapshotCheck& content_check);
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

// The file is read whole into memory before anything is decoded, so larger files are refused unread.
// A phone's 48-megapixel HEIC takes 5 to 15 MB, and a photo at the pixel cap coded as densely some
// 30 MB; this leaves twice that.
inline constexpr uint64_t kMaxConvertFileBytes = 64ull << 20;

// Decodes the primary image of the HEIF file at `path` from a private copy of the file, taken whole
// before anything is decoded (core::snapshot_regular_file) and kept only when `content_check`
// accepts its bytes or, without a check, when a second read of the file finds the same bytes; so
// nothing another program does to the file meanwhile reaches the decoder. Throws core::RuntimeError
// with a text for the user when the file is no regular file ("Cannot read the HEIC photo: it is not
// a regular file."), is larger than kMaxConvertFileBytes ("The photo is too large to convert to
// JPEG (<size> bytes; at most 67,108,864 bytes)."), cannot be held in memory ("Cannot read the HEIC
// photo: there is not enough memory for its <size> bytes."), when none of core::kSnapshotAttempts
// reads was kept ("Cannot read the HEIC photo: another program kept changing it while it was
// read."), when it is not HEIF ("The file is not a HEIC or HEIF photo."), when libheif cannot read
// or decode it ("Cannot read the HEIC photo: " / "Cannot decode the HEIC photo: " + libheif's
// text), and when width x height exceeds `max_pixels` ("The photo is too large to convert to JPEG
// (...)."); core::OsError when the file cannot be opened ("Cannot open <path>: <reason>") or read
// ("Cannot read <path>: <reason>"). Before libheif reads the file, what decoding the primary image
// would make is worked out (see heif_decode_check.h) and held to the cap: each picture, a coded
// picture at the size its parameter sets give or the canvas of a grid or overlay as its data
// declares it ("The photo is too large to convert to JPEG (<w> x <h> pixels; at most <n>
// pixels)."), the coded pictures in all ("The photo is too large to convert to JPEG (its pictures
// hold <n> pixels in all; at most <m> pixels)."), their number ("The photo has too many tiles to
// convert to JPEG (<n> tiles; at most 512 tiles).") and a file refused whatever the cap ("Cannot
// read the HEIC photo: " + heif_fault_reason, e.g. "one of its pictures is coded at a size other
// than the file states."). libheif is then told to refuse any canvas with a longer side than the
// sizes checked, or than its budget for all the decode makes needs.
HeifPhoto read_heif_photo(const std::string& path, uint64_t max_pixels = kMaxConvertPixels,
                          const core::SnapshotCheck& content_check = {});

// True when libheif has a decoder for HEVC-coded images (HEIC); false also when libheif cannot be
// loaded. Initialises libheif once per process (it is never shut down, so other users such as the
// thumbnail loader may rely on it).
bool libheif_can_decode_hevc();

}  // namespace photo

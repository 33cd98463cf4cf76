// thumbnails: the preview picture of the photo a transfer saved most recently.
//
//  - load_thumbnail decodes one local photo into an upright RGB picture that fits a box (166 x 112 by
//    default), or answers none when the file's extension gets no preview.
//  - ThumbnailLoader decodes on its own "photo-preview" thread, the latest request winning, and hands
//    each result to a callback.
//
// The files come from a phone, so decoding is guarded: the decoder reads a private copy of the
// file, kept only when a second read finds the same bytes (so nothing another process does to the
// file meanwhile reaches it), only libvips' JPEG, PNG and HEIF loaders are used, the format is
// recognised from the content (the extension only decides whether a preview is tried), truncated
// data fails, and what a decode would cost (the pixel count, the bytes decoded or held whole, a
// JPEG's scans) is checked against caps from the file's header and structure before anything is
// decoded. The picture is reduced on load where the format allows it and shrunk row by row as it is
// decoded, never held whole. A picture crosses threads as plain pixels, never as a toolkit object.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace thumbnails {

// Lower case, with the leading dot. ".raw" and ".dng" photos get no preview; ".heif" files get one.
inline constexpr std::array<std::string_view, 5> PHOTO_PREVIEW_EXTENSIONS = {".jpg", ".jpeg", ".png", ".heic",
                                                                             ".heif"};

// An 8-bit RGB picture: rows top to bottom, three bytes a pixel, no padding. The receiver owns it.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3 bytes
};

struct Box {
  int width = 0;
  int height = 0;
};
inline constexpr Box kPreviewBox{166, 112};

// Pictures with more pixels than this (width x height as the file's header states them) are refused
// before decoding; the same limit as the JPEG copies of the transfer, so every photo that can be
// converted can also be previewed.
inline constexpr uint64_t kMaxPreviewPixels = 100'000'000;

// Files larger than this are refused unread: the decoder works on a copy of the whole file in memory.
// A phone's photos take a few megabytes, its largest panoramas some tens.
inline constexpr uint64_t kMaxPreviewFileBytes = 48ull << 20;

// The pixel count does not bound what a decode costs: a small file can hold a 16-bit picture, a HEIF
// grid repeating one tile, or a progressive JPEG. What the decoder delivers (width x height x bands x
// bytes a sample, after the reduction on load), each picture a HEIF decode makes at that depth (a
// grid's or overlay's canvas, a coded picture at the size its parameter sets give; the coded pictures
// in all are held to twice it, see photo::heif_decoded_pixels_cap) and a progressive JPEG's
// coefficients (which libjpeg holds for the whole picture at any scale) are held to this before
// decoding; libheif holds about twice it at its peak. A 48-megapixel 8-bit photo decoded whole takes
// 140 MiB.
inline constexpr uint64_t kMaxPreviewDecodedBytes = 144ull << 20;

// JPEG files with more scans than this are refused before decoding: libjpeg makes a pass over the
// whole picture for each scan, and a scan of nothing but end-of-band runs takes a few bytes. Cameras
// write one scan, progressive encoders about ten.
inline constexpr uint64_t kMaxPreviewJpegScans = 100;

// True when the extension of the path's last component (Python's splitext: a name made only of a
// leading dot and a suffix, such as ".jpg", has none), in lower case, is one of
// PHOTO_PREVIEW_EXTENSIONS.
bool has_preview_extension(std::string_view path);

// The preview of one local photo: upright (EXIF orientation applied once; HEIF pictures come upright
// from their decoder), shrunk with Lanczos to fit `size` with its aspect ratio kept (each side at
// least 1 pixel, never enlarged), alpha dropped after a premultiplied resize, greyscale, palette and
// 16-bit pictures turned into 8-bit RGB. JPEG pictures are decoded at the strongest reduction that
// still covers the box, HEIF photos from their thumbnail when it covers the box.
// Answers none, without opening the file, when has_preview_extension(path) is false.
// Throws core::OsError when the file cannot be opened or read or is no regular file,
// core::RuntimeError when it is larger than kMaxPreviewFileBytes or than the memory free for its
// copy, when none of core::kSnapshotAttempts reads of it was kept (it kept changing while it was
// read), when its content is none of JPEG, PNG and HEIF, states more than `max_pixels` pixels (each
// picture a HEIF decode makes included), would decode more than kMaxPreviewDecodedBytes, has more
// than kMaxPreviewJpegScans scans, is a HEIF file whose decode (of its thumbnail, and of the photo unless the thumbnail serves)
// would make more than photo::kMaxHeifCodedPictures coded pictures or that photo::check_heif_decode
// refuses whatever the caps, is truncated or cannot be decoded, and core::ValueError for a box
// without area. Callable from any thread; keeps no state between calls and no file open after it
// returns.
std::optional<Picture> load_thumbnail(const std::string& path, Box size = kPreviewBox,
                                      uint64_t max_pixels = kMaxPreviewPixels);

// Decodes the latest requested file on the "photo-preview" thread and calls back with the result.
//
// The callback runs on the "photo-preview" thread, never under the loader's lock, once for each request
// the loader serves: (the path exactly as requested, the preview, or none when load_thumbnail answered
// none or failed). A request that a newer one replaced before the thread took it up gets no callback.
// The callback must only post the result into a channel that the receiver shares by shared_ptr (so a
// result that crosses a stop never reaches a destroyed receiver) and must not throw: an exception ends
// the thread for good (it reaches core's background-error hook), after which requests are accepted but
// no longer served.
//
// stop() is final and never waits: a decode under way runs to its end and its picture is discarded
// without a callback; a callback already under way completes. The destructor stops the loader. The
// thread holds only state shared with the loader, so it may outlive the loader object.
// Every member is callable from any thread.
class ThumbnailLoader {
 public:
  using Callback = std::function<void(const std::string& path, std::optional<Picture> preview)>;
  // Makes the preview of one path; load_thumbnail with the default box unless another is given
  // (tests pass a decoder they control).
  using Decoder = std::function<std::optional<Picture>(const std::string& path)>;

  // Starts no thread.
  explicit ThumbnailLoader(Callback callback, Decoder decoder = {});
  ~ThumbnailLoader();
  ThumbnailLoader(const ThumbnailLoader&) = delete;
  ThumbnailLoader& operator=(const ThumbnailLoader&) = delete;

  // Makes `path` the one pending request, replacing one not yet taken up, and wakes the thread
  // (started on the first request). Returns at once; ignored after stop(). Never throws, except that
  // a thread that cannot be started throws core::ThreadStartError.
  void request(const std::string& path);
  // Ends the loader for good and drops the pending request. Returns at once.
  void stop();

 private:
  struct State;
  // The body of the "photo-preview" thread.
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace thumbnails

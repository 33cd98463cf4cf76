// thumbnails: the preview picture of the photo a transfer saved most recently.
//
//  - load_thumbnail decodes one local photo into an upright RGB picture that fits a box (166 x 112 by
//    default), or answers none when the file's extension gets no preview.
//  - ThumbnailLoader decodes on its own "photo-preview" thread, the latest request winning, and hands
//    each result to a callback.
//
// The files come from a phone, so decoding is guarded: the file is read into a private copy of one
// moment (core::snapshot_regular_file), so nothing another process does to the file meanwhile reaches
// the decoder, and decoded in a decode child of its own (photo/decode_child.h), within the preview's
// limits, where a decoder that crashes or runs away costs only that preview. The child uses only
// libvips' JPEG, PNG and HEIF loaders, recognises the format from the content (the extension only
// decides whether a preview is tried), fails truncated data and checks what a decode would cost before
// decoding (photo/preview_decode.h). A picture crosses threads as plain pixels, never as a toolkit
// object.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "photo/decode_child.h"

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

// True when the extension of the path's last component (Python's splitext: a name made only of a
// leading dot and a suffix, such as ".jpg", has none), in lower case, is one of
// PHOTO_PREVIEW_EXTENSIONS.
bool has_preview_extension(std::string_view path);

// The preview of one local photo, as photo::render_preview makes it in a decode child: upright, fitted
// to `size` with its aspect ratio kept, never enlarged, 8-bit RGB.
// Answers none, without opening the file, when has_preview_extension(path) is false.
// Throws core::OsError when the file cannot be opened or read or is no regular file, or its decoder
// cannot be started; core::RuntimeError when it is larger than kMaxPreviewFileBytes, kept changing (no
// snapshot of it was vouched for: see core::snapshot_regular_file), is refused by the decode (its
// sentences name `path`: see photo::render_preview, e.g.
// "The picture <path> is too large to preview (…).", more than `max_pixels` pixels), or its decoder
// failed ("The picture <path> could not be decoded: the decoder stopped unexpectedly.", or a limit of
// photo::kPreviewLimits); core::ValueError for a box without area or larger than photo::kMaxBoxSide;
// photo::DecodeStopped when `stop` ended its decode.
// Callable from any thread; keeps no state between calls and no file open after it returns; waits for
// its decode child.
std::optional<Picture> load_thumbnail(const std::string& path, Box size = kPreviewBox,
                                      uint64_t max_pixels = kMaxPreviewPixels,
                                      const photo::DecodeStopPtr& stop = nullptr);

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
// stop() is final and never waits: a decode under way is ended at once (its decode child killed; a
// decoder the caller gave runs to its end) and gets no callback; a callback already under way
// completes. The destructor stops the loader. The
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

// load_thumbnail: the snapshot of a local photo, decoded into a small RGB picture by a decode child.
#include <algorithm>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/posix_io.h"
#include "core/text.h"
#include "photo/decode_child.h"
#include "window/services/thumbnails.h"

namespace thumbnails {
namespace {

// The decoder works on a private copy of the file at one moment: a decoder that read the file itself as
// it went would trust the length it found first, and libheif asserts, ending its process, when a file
// that another process (a sync client, a transfer) shrinks meanwhile ends before that length. Only
// regular files are read (a FIFO would block the thread for ever).
core::FileSnapshot take_snapshot(const std::string& path) {
  core::FileSnapshot file = core::snapshot_regular_file(path, kMaxPreviewFileBytes);
  switch (file.outcome) {
    case core::FileSnapshot::Outcome::read:
      break;
    case core::FileSnapshot::Outcome::cannot_open:
      throw core::OsError("Could not open the picture " + path + ": " + core::errno_text(file.error), file.error);
    case core::FileSnapshot::Outcome::not_regular:
      throw core::OsError("The picture " + path + " is not a regular file.", file.error);
    case core::FileSnapshot::Outcome::too_large:
      throw core::RuntimeError("The picture " + path + " is too large to preview (" +
                               core::group_thousands(int64_t(file.file_size)) + " bytes).");
    case core::FileSnapshot::Outcome::out_of_memory:
      throw core::RuntimeError("The picture " + path + " is too large to preview (out of memory).");
    case core::FileSnapshot::Outcome::changed:
      throw core::RuntimeError("The picture " + path + " kept changing while it was read.");
  }
  return file;
}

}  // namespace

bool has_preview_extension(std::string_view path) {
  const std::string extension = core::ascii_lower(core::splitext(path).second);
  return std::find(PHOTO_PREVIEW_EXTENSIONS.begin(), PHOTO_PREVIEW_EXTENSIONS.end(), extension) !=
         PHOTO_PREVIEW_EXTENSIONS.end();
}

std::optional<Picture> load_thumbnail(const std::string& path, Box size, uint64_t max_pixels,
                                      const photo::DecodeStopPtr& stop) {
  if (!has_preview_extension(path)) return std::nullopt;
  if (size.width < 1 || size.height < 1) throw core::ValueError("A preview box needs a width and a height of at least 1.");
  if (size.width > int(photo::kMaxBoxSide) || size.height > int(photo::kMaxBoxSide))
    throw core::ValueError("A preview box may be at most " + std::to_string(photo::kMaxBoxSide) + " pixels on a side.");
  const core::FileSnapshot file = take_snapshot(path);
  photo::DecodedPreview decoded =
      photo::decode_preview(file.view(), uint32_t(size.width), uint32_t(size.height), max_pixels, path,
                            photo::kPreviewLimits, stop);
  return Picture{decoded.width, decoded.height, std::move(decoded.rgb)};
}

}  // namespace thumbnails

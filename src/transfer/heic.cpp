#include "transfer/heic.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "core/errors.h"
#include "core/posix_io.h"
#include "core/text.h"
#include "photo/decode_child.h"
#include "photo/heif_reader.h"
#include "store/ledgermoss.h"
#include "transfer/paths.h"
#include "transfer/staging.h"

namespace copyloom {
namespace {

// The photo as it was at one moment, read whole before anything is decoded and kept only when `check`
// accepts its bytes or, without a check, when it was read twice alike after the file had been still
// long enough for any change to move its ctime, its size and times unchanged (see
// core::snapshot_regular_file): the decode child gets these bytes and nothing else, so another program
// rewriting the saved photo meanwhile cannot reach the decoder.
core::FileSnapshot snapshot_of(const std::string& path, const core::SnapshotCheck& check) {
  core::FileSnapshot file = core::snapshot_regular_file(path, photo::kMaxConvertFileBytes, check);
  switch (file.outcome) {
    case core::FileSnapshot::Outcome::read:
      break;
    case core::FileSnapshot::Outcome::cannot_open:
      throw core::os_error("Cannot open " + path, file.error);
    case core::FileSnapshot::Outcome::not_regular:
      throw core::RuntimeError("Cannot read the HEIC photo: it is not a regular file.");
    case core::FileSnapshot::Outcome::too_large:
      throw core::RuntimeError("The photo is too large to convert to JPEG (" +
                               core::group_thousands(static_cast<int64_t>(file.file_size)) + " bytes; at most " +
                               core::group_thousands(static_cast<int64_t>(photo::kMaxConvertFileBytes)) + " bytes).");
    case core::FileSnapshot::Outcome::out_of_memory:
      throw core::RuntimeError("Cannot read the HEIC photo: there is not enough memory for its " +
                               core::group_thousands(static_cast<int64_t>(file.file_size)) + " bytes.");
    case core::FileSnapshot::Outcome::changed:
      throw core::RuntimeError("Cannot read the HEIC photo: another program kept changing it while it was read.");
  }
  return file;
}

// The decode child verified the JPEG by a full decode of the bytes it sent; what is left to see is
// that the synced file holds exactly those bytes. A decode here would hand libjpeg bytes that a child
// made from a photo from a phone, in the program's own process.
void verify_written_jpeg(const std::string& path, const std::string& written_sha256) {
  const core::UniqueFd fd = core::open_file(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  ledgermoss::Sha256 read_back(path);
  std::vector<uint8_t> block(1 << 20);
  for (size_t n; (n = core::read_full(fd.get(), block.data(), block.size(), path)) > 0;)
    read_back.update(block.data(), n);
  if (read_back.hex_digest() != written_sha256)
    throw core::RuntimeError("The JPEG file is not valid: it does not hold the bytes that were written to it.");
}

}  // namespace

bool heic_ok() {
  // Asked of a decode child: the program's own process never loads libheif.
  static std::atomic<bool> known{false};
  if (known.load()) return true;
  const bool ok = photo::describe_decoder().hevc;
  if (ok) known.store(true);
  return ok;
}

bool decoder_available(const DecoderCheck& check) { return check ? check() : heic_ok(); }

bool is_heic_name(const std::string& path) {
  const std::string lower = core::ascii_lower(path);
  return core::ends_with(lower, ".heic") || core::ends_with(lower, ".heif");
}

void require_heic_decoder(const DecoderCheck& check) {
  if (!decoder_available(check))
    throw core::RuntimeError("HEIC conversion is unavailable. Turn off JPEG conversion or reinstall Tessalune.");
}

void write_jpeg_copy(const std::string& src_path, StagingFile& staging,
                     const std::optional<std::string>& photo_sha256, const photo::DecodeStopPtr& stop) {
  core::SnapshotCheck holds_the_photo;
  if (photo_sha256) {
    holds_the_photo = [&](std::string_view bytes) { return ledgermoss::sha256_of(bytes, src_path) == *photo_sha256; };
  }
  const core::FileSnapshot file = snapshot_of(src_path, holds_the_photo);
  ledgermoss::Sha256 written(staging.path());
  photo::make_jpeg_copy(file.view(), [&](const uint8_t* data, size_t size) {
    staging.write(data, size);
    written.update(data, size);
  }, photo::kMaxConvertPixels, photo::kJpegCopyLimits, stop);
  staging.sync_and_close();
  verify_written_jpeg(staging.path(), written.hex_digest());
}

void publish_jpeg_copy(StagingFile& staging, const std::string& target, const LogCallback& log_callback) {
  if (lexists(target)) throw core::FileExistsError("The JPEG output already exists: " + target, EEXIST);
  const std::optional<std::string> leftover = staging.publish(target);
  if (leftover) safe_call(log_callback, leftover_staging_line(staging.path(), *leftover));
}

std::string created_jpeg_line(const std::string& target) {
  return "Created JPEG: " + core::display_path(std::filesystem::path(target).filename().string());
}

std::optional<std::string> maybe_convert_heic_to_jpeg(const std::string& src_path,
                                                       const LogCallback& log_callback, SourcePhoto source,
                                                       const std::optional<std::string>& output_path,
                                                       const DecoderCheck& decoder_check) {
  if (!is_heic_name(src_path)) return std::nullopt;
  require_heic_decoder(decoder_check);
  const std::string target = output_path && !output_path->empty()
                                 ? *output_path
                                 : dedupe_path(core::splitext(src_path).first + ".jpg");

  StagingFile staging(std::filesystem::path(target).parent_path().string());
  try {
    write_jpeg_copy(src_path, staging);
    publish_jpeg_copy(staging, target, log_callback);
  } catch (...) {
    try {
      staging.remove();
    } catch (const core::OsError&) {
      // The original failure is what the caller needs to see.
    }
    throw;
  }

  if (source == SourcePhoto::remove && ::unlink(src_path.c_str()) != 0)
    throw core::os_error("Cannot remove " + src_path, errno);
  safe_call(log_callback, created_jpeg_line(target));
  return target;
}

}  // namespace copyloom

#include "transfer/heic.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/errors.h"
#include "core/text.h"
#include "photo/exif.h"
#include "photo/heif_reader.h"
#include "photo/jpeg_codec.h"
#include "store/ledgermoss.h"
#include "transfer/paths.h"
#include "transfer/staging.h"

namespace copyloom {
namespace {

struct PictureSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// Decodes the photo and streams its JPEG into `staging`; the decoded pixels are gone on return.
// Returns the size the JPEG must decode to.
PictureSize write_jpeg(const std::string& src_path, StagingFile& staging,
                       const std::optional<std::string>& photo_sha256) {
  core::SnapshotCheck holds_the_photo;
  if (photo_sha256) {
    holds_the_photo = [&](std::string_view bytes) { return ledgermoss::sha256_of(bytes, src_path) == *photo_sha256; };
  }
  photo::HeifPhoto decoded = photo::read_heif_photo(src_path, photo::kMaxConvertPixels, holds_the_photo);
  const std::string exif = photo::exif_app1_payload(decoded.exif_block());
  photo::JpegSettings settings;
  settings.exif_app1 = exif;
  settings.icc_profile = decoded.icc_profile();
  const photo::RgbPixels pixels = decoded.pixels();
  photo::encode_jpeg(pixels, settings, [&staging](const uint8_t* data, size_t size) { staging.write(data, size); });
  decoded.release_pixels();
  return PictureSize{pixels.width, pixels.height};
}

void verify_written_jpeg(const std::string& path, const PictureSize& expected) {
  const photo::JpegFacts facts = photo::verify_jpeg_file(path);
  if (facts.width != expected.width || facts.height != expected.height || facts.components != 3 || !facts.jfif)
    throw core::RuntimeError("The JPEG file is not valid: it does not hold the photo's " +
                             std::to_string(expected.width) + " x " + std::to_string(expected.height) +
                             " colour picture.");
}

}  // namespace

bool heic_ok() { return photo::libheif_can_decode_hevc(); }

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
                     const std::optional<std::string>& photo_sha256) {
  const PictureSize expected = write_jpeg(src_path, staging, photo_sha256);
  staging.sync_and_close();
  verify_written_jpeg(staging.path(), expected);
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

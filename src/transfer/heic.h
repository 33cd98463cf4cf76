// JPEG copies of HEIC and HEIF photos.
//
// maybe_convert_heic_to_jpeg reads a local photo into memory (a private copy of the file at one moment,
// kept when two reads agree after the file was still long enough for any change to move its ctime, see
// core::snapshot_regular_file, so that another program rewriting the saved photo meanwhile cannot reach
// the decoder; the transfer engine checks the copy against the digest of the photo it verified instead,
// see write_jpeg_copy) and has a decode child (photo/decode_child.h) decode it with libheif and encode
// its JPEG with libjpeg-turbo: quality 92, optimised Huffman tables, 4:2:0, JFIF, the photo's EXIF block
// (its Orientation set to 1, since the pixels come out upright) and ICC profile when it has them. The
// child verifies the JPEG by a full decode before it hands it over; the JPEG is written to a temporary
// file in the target folder, synced, read back and compared with what was written, and only then
// published under its final name, never replacing a file. The program's own process never decodes the
// photo nor its JPEG. Safe to call from several worker threads at once for different photos.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "photo/decode_child.h"
#include "transfer/foundations.h"

namespace copyloom {

class StagingFile;

// True when HEIC and HEIF photos can be decoded (libheif has an HEVC decoder), as a decode child finds
// it. Only that answer is kept for the program's life; until it comes, each call asks a child again.
// Throws what the child's failure throws ("The HEIF decoder could not be asked: it took longer than 30
// seconds.", see photo::describe_decoder) when no child could answer: a busy machine or a child killed
// once says nothing about the decoder.
bool heic_ok();
// True when the name ends with ".heic" or ".heif" in any letter case.
bool is_heic_name(const std::string& path);

// The question "can HEIC photos be decoded here?"; an empty one asks heic_ok().
using DecoderCheck = std::function<bool()>;
// The check's answer: `check` when given, else heic_ok() (which may throw).
bool decoder_available(const DecoderCheck& check);

// Throws core::RuntimeError "HEIC conversion is unavailable. Turn off JPEG conversion or reinstall
// Tessalune." unless decoder_available(check), and what that throws.
void require_heic_decoder(const DecoderCheck& check);

// What happens to the source photo once its JPEG is published.
enum class SourcePhoto { keep, remove };

// Makes the JPEG copy of the photo at `src_path` when its name ends with ".heic" or ".heif" (any
// letter case); returns std::nullopt for any other name without touching anything. The JPEG goes to
// `output_path`, or, when that is empty or none, to the first free name of the source's base name +
// ".jpg" (IMG_0001.HEIC gives IMG_0001.jpg or IMG_0001 (1).jpg). After publishing it removes the
// source when asked, then sends "Created JPEG: " + the JPEG's file name through `log_callback`, and
// returns the JPEG's path.
//
// Throws (no retry):
//  - core::RuntimeError "HEIC conversion is unavailable. Turn off JPEG conversion or reinstall
//    Tessalune." when decoder_available(decoder_check) says no, and what it throws when no decode child
//    could answer;
//  - core::RuntimeError with a text for the user when the photo is no regular file, cannot be read,
//    decoded or encoded, is too large (its file or its pixels), or its JPEG fails verification (see
//    photo/heif_reader.h, photo/exif.h, photo/jpeg_codec.h): "Cannot read the HEIC photo: it is not a
//    regular file.", "The photo is too large to convert to JPEG (<size> bytes; at most 67,108,864 bytes).", "Cannot
//    read the HEIC photo: another program kept changing it while it was read.", "The JPEG file is not
//    valid: it does not hold the bytes that were written to it."; and when its decode child failed
//    (see photo/decode_child.h): "The photo could not be converted to JPEG: the decoder stopped
//    unexpectedly." (or "it needs more memory than a JPEG copy may use (1 GiB).", "it needed more
//    than 30 seconds of processor time.", "it took longer than 120 seconds.", "the decoder gave an
//    invalid answer.");
//  - core::FileExistsError "The JPEG output already exists: " + target when something appeared at
//    the target meanwhile (that file is left alone);
//  - core::OsError with the platform's text for the photo ("Cannot open <path>: <reason>"), the
//    temporary file, the publish and the removal of the source, and "The photo could not be converted
//    to JPEG: the decoder could not be started (…)." when no decode child can be started.
// Every failure before the publish removes the temporary file; a failed removal of the source leaves
// the JPEG published.
std::optional<std::string> maybe_convert_heic_to_jpeg(const std::string& src_path,
                                                       const LogCallback& log_callback = nullptr,
                                                       SourcePhoto source = SourcePhoto::keep,
                                                       const std::optional<std::string>& output_path = std::nullopt,
                                                       const DecoderCheck& decoder_check = {});

// The two halves of maybe_convert_heic_to_jpeg, for a caller that decides between them whether the
// JPEG is published at all. The decoder's availability is the caller's to check.
//
// Writes the JPEG copy of the photo at `src_path` into `staging` (new and open), syncs and closes it,
// then reads it back to verify it holds what was written. With `photo_sha256` (as ledgermoss::Sha256
// gives it), the photo is decoded only from bytes of that digest: a file that holds other bytes is read
// again a few times and then refused ("Cannot read the HEIC photo: another program kept changing it
// while it was read."); without it, as maybe_convert_heic_to_jpeg. `stop` ends the decode at once
// (photo::DecodeStopped, see photo::DecodeStop). Throws like maybe_convert_heic_to_jpeg; the staging
// file is the caller's to remove (its destructor does).
void write_jpeg_copy(const std::string& src_path, StagingFile& staging,
                     const std::optional<std::string>& photo_sha256 = std::nullopt,
                     const photo::DecodeStopPtr& stop = nullptr);
// Publishes the written copy under `target`, never replacing a file: throws core::FileExistsError
// "The JPEG output already exists: " + target when something is there, core::OsError when the publish
// fails. Logs a temporary name the publish could not remove.
void publish_jpeg_copy(StagingFile& staging, const std::string& target, const LogCallback& log_callback);
// "Created JPEG: " + the last component of `target`, as core::display_path shows it.
std::string created_jpeg_line(const std::string& target);

}  // namespace copyloom

// Temporary ("staging") files and the publish step that every output of the engine goes through:
// a file is written under a temporary name in its final folder, synced, closed and only then given
// its final name, without ever replacing an existing file.
//
// Temporary names are ".tsl-" + a unique part + ".partial". StagingFile is used by one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/posix_io.h"

namespace copyloom {

inline constexpr std::string_view kStagingPrefix = ".tsl-";
inline constexpr std::string_view kStagingSuffix = ".partial";

// A fresh temporary file name (no folder): the prefix, `tag`, 16 random hex digits and a per-process
// counter, then the suffix. Unique in practice; creating it with O_EXCL settles any collision.
std::string temporary_name(std::string_view tag = {});

// One temporary file, created exclusively (O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, mode 0666 under the
// umask) in a given folder and open for writing. While the object holds it, the file is "on record":
// the destructor closes it and removes it, ignoring errors, unless it was published or removed.
class StagingFile {
 public:
  // Creates a new temporary file in `folder`. Throws core::OsError with the platform's text.
  explicit StagingFile(const std::string& folder);
  ~StagingFile();
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;

  const std::string& path() const { return path_; }
  bool open() const { return fd_.valid(); }
  // True until the file was published or removed.
  bool on_record() const { return on_record_; }

  // Writes all bytes (short writes and EINTR handled). Throws core::OsError.
  void write(const void* data, size_t size);
  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
  // fsync, then close with the result checked. Throws core::OsError; the descriptor is closed anyway.
  void sync_and_close();
  // Closes without syncing, ignoring errors (failure paths).
  void close_quietly() noexcept;
  // Closes if still open, then removes the file. A file already gone is no error. Throws
  // core::OsError for any other failure; the file then stays on record.
  void remove();
  // Takes the file off record without touching it (its removal failed and was reported).
  void forget() noexcept { on_record_ = false; }
  // Closes, then gives the file the name `destination` with publish_file. Throws like publish_file;
  // on success the file is off record and the return value is publish_file's.
  std::optional<std::string> publish(const std::string& destination);

 private:
  std::string path_;
  core::UniqueFd fd_;
  bool on_record_ = false;
};

// Gives the finished, closed file `staging` the name `destination` (same folder) without ever
// replacing anything: renameat2(RENAME_NOREPLACE), or, only where the file system refuses that call
// (EINVAL, ENOSYS), a hard link named `destination` followed by removing the name `staging`.
// Throws core::FileExistsError when `destination` exists, else core::OsError with the platform's text.
// Returns none, or, when the hard link was made but the name `staging` could not be removed, the text
// of that failure: the file IS published then, and the caller logs the leftover name.
std::optional<std::string> publish_file(const std::string& staging, const std::string& destination);

// The line that reports a leftover temporary name of a published file.
std::string leftover_staging_line(const std::string& staging, const std::string& error_text);

// True when something exists at `path`, not following a final link (a dangling link counts).
// Throws core::OsError when the query itself fails (other than "not found").
bool lexists(const std::string& path);

}  // namespace copyloom

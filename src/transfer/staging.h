// Temporary ("staging") files and the publish step that every output of the engine goes through:
// a file is written under a temporary name in its final folder, synced, closed and only then given
// its final name, without ever replacing an existing file.
//
// Temporary names are ".tsl-" + a tag + a unique part + ".partial", and every temporary file of the
// engine carries one. While a writer owns a temporary it holds an exclusive flock on it, which ends
// with the writer's process; so a run that holds the destination lock can tell the temporaries of a
// killed run (no lock) from those of a live one and remove the former. StagingFile is used by one
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/posix_io.h"

namespace copyloom {

inline constexpr std::string_view kStagingPrefix = ".tsl-";
inline constexpr std::string_view kStagingSuffix = ".partial";

// A fresh temporary file name (no folder): the prefix, `tag`, 16 random hex digits and a per-process
// counter, then the suffix. Unique in practice; creating it with O_EXCL settles any collision.
// `tag` is empty or lowercase words each followed by "-" ("unpublished-"); throws
// std::invalid_argument for any other tag, which is_temporary_name would not recognise.
std::string temporary_name(std::string_view tag = {});

// True when `name` (no folder) has exactly the form temporary_name gives: the prefix, a tag, 17 to 32
// lowercase hex digits and the suffix.
bool is_temporary_name(std::string_view name);

// One temporary file, created exclusively (O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, mode 0666 under the
// umask) in a given folder and open for writing. While the object holds it, the file is "on record"
// and locked (an exclusive flock of its own open file description, kept after sync_and_close): the
// destructor closes it and removes it, ignoring errors, unless it was published or removed. The lock
// is released only once the temporary name is gone (or the file is forgotten). On a file system
// without flock the file works unlocked, and no sweep can take it either.
class StagingFile {
 public:
  // Creates a new temporary file named temporary_name(tag) in `folder`. Throws core::OsError with the
  // platform's text.
  explicit StagingFile(const std::string& folder, std::string_view tag = {});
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
  // Takes the file off record without touching it (its removal failed and was reported); its lock
  // goes, so a later sweep may remove it.
  void forget() noexcept;
  // Closes, then gives the file the name `destination` with publish_file. Throws like publish_file;
  // on success the file is off record and the return value is publish_file's. The lock is released
  // then, unless `keep_lock` is given: it receives the descriptor that holds the lock, for a file
  // published under another temporary name that must stay locked until its holder settles it.
  std::optional<std::string> publish(const std::string& destination, core::UniqueFd* keep_lock = nullptr);

 private:
  std::string path_;
  core::UniqueFd fd_;
  core::UniqueFd lock_;  // shares fd_'s open file description, so it holds the flock after fd_ closes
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

// What sweeping a destination's folders did.
struct SweepResult {
  int64_t removed = 0;                // temporaries removed
  std::vector<std::string> problems;  // one sentence for each temporary or folder that could not be handled
};

// Removes the temporaries abandoned by writers that are gone from each folder `relative` (a path of
// plain folders under `root`, "" for `root` itself), calling `between` (which may throw) before each
// folder. Only the folder's own entries are looked at, never its subfolders. A folder is reached one
// component at a time without following any link; a folder that does not exist, or a component that
// is a link or not a folder, is passed over. An entry is removed only when its name is a temporary
// name, it is a regular file (links are never followed) and its lock can be taken: a temporary whose
// writer lives, here or in another process, is left alone. The caller must hold the destination lock.
// Failures are returned as sentences, never thrown.
SweepResult remove_abandoned_temporaries(const std::string& root, const std::vector<std::string>& relative,
                                         const std::function<void()>& between = {});

// True when something exists at `path`, not following a final link (a dangling link counts).
// Throws core::OsError when the query itself fails (other than "not found").
bool lexists(const std::string& path);

}  // namespace copyloom

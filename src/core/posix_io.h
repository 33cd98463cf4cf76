// The small POSIX file layer every module writes and reads files through: an owning descriptor, the
// one open that survives EINTR, whole reads and writes that survive short transfers and EINTR, a
// synced, checked close, and the folder syncs that make names durable. Every failure is a core::OsError that names the path it concerns and keeps
// errno, except the unchecked opens', which leave errno for a caller that words its own error.
// Thread-safe (no strerror).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace core {

// The system's text for an errno value, safe on any thread.
std::string errno_text(int err);

// Owns one file descriptor; the destructor closes it quietly (a failure path has nothing to report).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  int release() noexcept;
  // Closes the held descriptor (ignoring the result) and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes with the result checked: "Cannot close <path>: <reason>". Closed either way (on Linux the
  // descriptor is gone even after EINTR, so close is never repeated).
  void close(const std::string& path);

 private:
  int fd_ = -1;
};

// open(2) with EINTR retried; "Cannot open <path>: <reason>" on failure.
UniqueFd open_file(const std::string& path, int flags, mode_t mode = 0);
// The same open(2), unchecked, for a caller that words its own error: an invalid descriptor with
// errno as open left it when it fails (never EINTR).
UniqueFd open_retrying(const std::string& path, int flags, mode_t mode = 0);
// openat(2) of `name` in the folder `dir`, with EINTR retried; unchecked, as open_retrying.
UniqueFd openat_retrying(int dir, const std::string& name, int flags, mode_t mode = 0);

// Writes every byte; "Cannot write <path>: <reason>" on failure.
void write_all(int fd, const void* data, size_t size, const std::string& path);
inline void write_all(int fd, std::string_view data, const std::string& path) {
  write_all(fd, data.data(), data.size(), path);
}

// Reads until `size` bytes are in or the file ends; returns the count (less than size only at the
// end). "Cannot read <path>: <reason>" on failure.
size_t read_full(int fd, void* buffer, size_t size, const std::string& path);

// A regular file's content as it was at one moment, read through one descriptor into memory of its
// own: for a reader that must not see the file change under it (a decoder that reads a file as it goes
// trusts the length it found first, and another program may rewrite the file meanwhile). What a read
// holds is never judged by the file's size and times alone, which a rewrite of the same size within one
// tick of a coarse clock leaves as they were: it is kept when the caller's check accepts it or, without
// a check, when the file had been still long enough before the read that any change
// would move its ctime (a file changed in the last 50 ms, or 3 s where the file system keeps whole
// seconds, is waited for), a second read of the file from its start finds the very same bytes and
// nothing after them, and the file's size and times are then still those it had before the first.
// A ctime ahead of the clock (a file system whose clock runs ahead of ours, or ours set back since)
// is waited for alike, until the clock has passed it by that long: two reads that agree never vouch
// for a file alone. Anything else is read again, up to kSnapshotAttempts reads (each with its second
// read or its check), and the snapshot is then `changed`; so is it, unread, when a wait would take its
// waits past kSnapshotPatience in all.
inline constexpr int kSnapshotAttempts = 3;
// The longest a snapshot waits in all for its file to be still: three waits for a file whose times are
// in whole seconds, and a second to spare.
inline constexpr std::chrono::seconds kSnapshotPatience{10};

// The caller's test of a read: true when `content` is what the file is known to hold (for example, the
// bytes of a known digest).
using SnapshotCheck = std::function<bool(std::string_view content)>;

struct FileSnapshot {
  // What was read, or why nothing was: the caller words the refusal for its own reader.
  enum class Outcome {
    read,
    cannot_open,    // `error` holds open's errno
    not_regular,    // a FIFO, a device, a folder, ...; `error` is EINVAL (or fstat's errno)
    too_large,      // `file_size` is over the limit the caller gave
    out_of_memory,  // no memory for `file_size` bytes
    changed,        // no read was vouched for (see above); nothing is kept
  };
  struct FreeMemory {
    void operator()(char* data) const noexcept { std::free(data); }
  };

  Outcome outcome = Outcome::read;
  int error = 0;
  uint64_t file_size = 0;  // as the file stated it before the last read
  // The content when read (from malloc, so that a C library may take it over and free it).
  std::unique_ptr<char, FreeMemory> bytes;
  size_t length = 0;

  std::string_view view() const { return {bytes.get(), length}; }
};

// Takes the snapshot of the file at `path` when it is a regular file of at most `max_bytes` bytes,
// judged by `check` when one is given. Opening never waits (a FIFO without a writer would hold the
// thread for ever) and never takes a terminal. Throws core::OsError "Cannot read <path>: <reason>" when
// a read (or a look at the file's size) fails, and what `check` throws; every other failure is the
// snapshot's outcome.
FileSnapshot snapshot_regular_file(const std::string& path, uint64_t max_bytes, const SnapshotCheck& check = {});

// Test seam: stands in for the read(2) through which snapshot_regular_file reads a file's content, with
// the same arguments (the descriptor at the offset to read from, the buffer, its room) and result. One
// function for the process, taken up as each snapshot begins and called on the snapshot's thread; an
// empty function restores read(2).
using SnapshotRead = std::function<ssize_t(int fd, void* buffer, size_t size)>;
void set_snapshot_read_for_testing(SnapshotRead read);

// Test seam: stands in for the clocks by which snapshot_regular_file judges how long its file has been
// still. `now` stands in for the tick clock that stamps a change (CLOCK_REALTIME_COARSE, in nanoseconds
// since the epoch), `sleep` for the snapshot's waits (of that many nanoseconds), and `stamp` is handed
// the file's state as each fstat(2) finds it, to set its times as a file system with another clock or
// another step would have stamped them. One set for the process, taken up as each snapshot begins and
// called on the snapshot's thread; an empty member leaves the real one.
struct SnapshotClock {
  std::function<int64_t()> now;
  std::function<void(int64_t nanoseconds)> sleep;
  std::function<void(struct stat& state)> stamp;
};
void set_snapshot_clock_for_testing(SnapshotClock clock);

// fsync, then the checked close: "Cannot sync <path>: ..." or "Cannot close <path>: ...", the first
// failure reported. The descriptor is closed in every case.
void sync_and_close(UniqueFd& fd, const std::string& path);

// What sync_folder did with a folder.
enum class FolderSync {
  synced,
  not_readable,  // the process may not open the folder (EACCES)
  not_supported, // the folder's file system cannot sync folders (its fsync answers EINVAL or ENOTSUP)
};

// fsync of the folder `path`: the names made, renamed, linked or removed in it so far reach the disk,
// which a file's own fsync does not promise for the file's name. "Cannot sync the folder <path>:
// <reason>" (a disk's EIO included). A folder this process may not read (EACCES when it is opened), or
// one on a file system that cannot sync folders, cannot be synced by any means; its names are left to
// the system and that is no error, so a write-only destination or such a file system still works.
FolderSync sync_folder(const std::string& path);

// Creates the folder `path` with every missing parent folder (mode 0777 under the umask); an existing
// folder, or a link to one, is no error. The parent of each folder it makes is synced before it
// returns, so a new chain of folders survives a power cut as a whole. Throws core::OsError "Cannot
// create the folder <path>: <reason>" (ENOTDIR when something else is in the way), or sync_folder's.
void create_folders(const std::string& path);

// Test hook: called with the folder's path at each sync_folder, before the folder is opened. It answers 0
// to have the folder synced, or an errno value that the folder's fsync then answers in its place (EIO as
// a failing disk does, EINVAL as a file system without folder syncs does). One hook for the process,
// called on the syncing thread; an empty function removes it.
void set_folder_sync_hook_for_testing(std::function<int(const std::string& folder)> hook);

}  // namespace core

#include "core/posix_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/errors.h"
#include "core/paths.h"

namespace core {

namespace {

std::mutex g_folder_sync_hook_mutex;
std::function<int(const std::string&)> g_folder_sync_hook;  // guarded by g_folder_sync_hook_mutex

// The snapshot's test seams, guarded by g_snapshot_seams_mutex.
std::mutex g_snapshot_seams_mutex;
SnapshotRead g_snapshot_read;
SnapshotClock g_snapshot_clock;

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return strerror_r(err, buf, sizeof buf);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void UniqueFd::close(const std::string& path) {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) throw os_error("Cannot close " + path, errno);
}

UniqueFd open_retrying(const std::string& path, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

UniqueFd openat_retrying(int dir, const std::string& name, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::openat(dir, name.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

UniqueFd open_file(const std::string& path, int flags, mode_t mode) {
  UniqueFd fd = open_retrying(path, flags, mode);
  if (!fd) throw os_error("Cannot open " + path, errno);
  return fd;
}

void write_all(int fd, const void* data, size_t size, const std::string& path) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("Cannot write " + path, errno);
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

namespace {

// read_full through `read` (read(2) when empty).
size_t read_full_with(const SnapshotRead& read, int fd, void* buffer, size_t size, const std::string& path) {
  char* p = static_cast<char*>(buffer);
  size_t filled = 0;
  while (filled < size) {
    const ssize_t n = read ? read(fd, p + filled, size - filled) : ::read(fd, p + filled, size - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("Cannot read " + path, errno);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  return filled;
}

}  // namespace

size_t read_full(int fd, void* buffer, size_t size, const std::string& path) {
  return read_full_with({}, fd, buffer, size, path);
}

void set_snapshot_read_for_testing(SnapshotRead read) {
  std::lock_guard<std::mutex> lock(g_snapshot_seams_mutex);
  g_snapshot_read = std::move(read);
}

void set_snapshot_clock_for_testing(SnapshotClock clock) {
  std::lock_guard<std::mutex> lock(g_snapshot_seams_mutex);
  g_snapshot_clock = std::move(clock);
}

namespace {

// True when the file, read again from its start, holds `content` and nothing after it. Reads piece by
// piece, so that the second read needs no second copy of the file.
bool reads_again_as(const SnapshotRead& read, int fd, std::string_view content, const std::string& path) {
  if (::lseek(fd, 0, SEEK_SET) != 0) throw os_error("Cannot read " + path, errno);
  constexpr size_t kPiece = 65536;
  const std::unique_ptr<char[]> piece(new char[kPiece]);
  for (size_t at = 0;;) {
    const size_t n = read_full_with(read, fd, piece.get(), kPiece, path);
    if (n > content.size() - at || std::memcmp(piece.get(), content.data() + at, n) != 0) return false;
    at += n;
    if (n < kPiece) return at == content.size();
  }
}

int64_t nanoseconds(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The file system's clock: the kernel stamps a change with the time of its last tick.
int64_t tick_clock_now(const SnapshotClock& clock) {
  if (clock.now) return clock.now();
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return nanoseconds(now);
}

void sleep_on(const SnapshotClock& clock, int64_t wait) {
  if (clock.sleep) return clock.sleep(wait);
  std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
}

// fstat(2) of the snapshot's file, its times as `clock` stamps them.
int stat_of(int fd, struct stat& st, const SnapshotClock& clock) {
  const int result = ::fstat(fd, &st);
  if (result == 0 && clock.stamp) clock.stamp(st);
  return result;
}

// How long a file must have been still before its ctime can vouch for it. A change stamps ctime with
// the tick clock's time (the time of the kernel's last tick, every 1 to 10 ms) rounded down to the file
// system's step: none where it keeps nanoseconds, 10 ms on exFAT, 1 s where it keeps whole seconds (its
// times show no fractions) and 2 s on FAT (even seconds; its ctime is its mtime). So a change leaves
// ctime as it was until the tick clock is a step past it. The snapshot waits on a fine clock from a
// reading of the tick clock, which trails the fine clock by up to a tick (10 ms at the kernel's
// slowest): when the settle time has passed, the tick clock is past ctime by the settle time less a
// tick, so the settle time must be a step and a tick. 50 ms leaves 30 ms to spare beyond a step of
// 10 ms and a tick; 3 s leaves 990 ms beyond FAT's 2 s and a tick, for a tick that comes late.
int64_t settle_time(const struct stat& st) {
  const bool whole_seconds = st.st_ctim.tv_nsec == 0 && st.st_mtim.tv_nsec == 0;
  return whole_seconds ? 3'000'000'000 : 50'000'000;
}

// How much longer the file must stay still before a change of it is sure to move its ctime: until the
// tick clock `now` is past the ctime by the settle time; zero when it is. A ctime ahead of the clock
// is judged alike, never by the two reads alone: where our clock was set back since the change, a
// change may be stamped with the very same ctime again while our clock passes it; where a network file
// system's clock runs ahead of ours, its clock is past the ctime by the settle time once ours is.
int64_t still_to_settle(const struct stat& st, int64_t now) {
  return std::max<int64_t>(0, nanoseconds(st.st_ctim) + settle_time(st) - now);
}

// The open file's state now; "Cannot read <path>: <reason>" when it cannot be looked at.
struct stat state_of(int fd, const std::string& path, const SnapshotClock& clock) {
  struct stat st {};
  if (stat_of(fd, st, clock) != 0) throw os_error("Cannot read " + path, errno);
  return st;
}

// `snapshot` refused: no read was vouched for.
FileSnapshot nothing_vouched(FileSnapshot snapshot) {
  snapshot.outcome = FileSnapshot::Outcome::changed;
  snapshot.bytes.reset();
  snapshot.length = 0;
  return snapshot;
}

// True when the file's identity, size and times in `later` are those in `before`.
bool same_state(const struct stat& before, const struct stat& later) {
  return later.st_dev == before.st_dev && later.st_ino == before.st_ino && later.st_size == before.st_size &&
         nanoseconds(later.st_mtim) == nanoseconds(before.st_mtim) &&
         nanoseconds(later.st_ctim) == nanoseconds(before.st_ctim);
}

}  // namespace

FileSnapshot snapshot_regular_file(const std::string& path, uint64_t max_bytes, const SnapshotCheck& check) {
  FileSnapshot snapshot;
  SnapshotRead read;
  SnapshotClock clock;
  {
    std::lock_guard<std::mutex> lock(g_snapshot_seams_mutex);
    read = g_snapshot_read;
    clock = g_snapshot_clock;
  }
  const UniqueFd fd = open_retrying(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (!fd) {
    snapshot.outcome = FileSnapshot::Outcome::cannot_open;
    snapshot.error = errno;
    return snapshot;
  }
  struct stat st {};
  const bool stated = stat_of(fd.get(), st, clock) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    snapshot.outcome = FileSnapshot::Outcome::not_regular;
    snapshot.error = stated ? EINVAL : errno;
    return snapshot;
  }
  // A read that crosses another program's rewrite hands back the start of one version and the rest of
  // the other, and one that races a truncate can hand back zeros for bytes the file still counts as its
  // own (measured on ext4). The file's size and times alone cannot tell: where they move once a clock
  // tick (tmpfs, ext4 without fine-grained timestamps), a rewrite of the same size within one tick
  // changes neither. A caller's check of the content decides. Without one, two reads that agree are not
  // enough either: a program that rewrites the file over and over can tear both at the same point. So
  // the file must also have been still for a while before it is read, long enough that any change
  // during the reads moves its ctime, and its state after the second read must be the state before.
  size_t room = 0;  // the size of snapshot.bytes
  int64_t waited = 0;  // by the waits for a still file, in all
  for (int attempt = 1;; ++attempt) {
    bool settled = true;
    if (!check) {
      // The file's state from this moment on. The wait is measured on a fine clock, which the tick
      // clock trails by up to a tick: the settle time leaves room for that. The file must not change
      // while it is waited for.
      const int64_t now = tick_clock_now(clock);
      st = state_of(fd.get(), path, clock);
      if (const int64_t wait = still_to_settle(st, now); wait > 0) {
        // A ctime far ahead of the clock would hold the thread until the clock reaches it.
        if (wait > std::chrono::nanoseconds(kSnapshotPatience).count() - waited)
          return nothing_vouched(std::move(snapshot));
        sleep_on(clock, wait);
        waited += wait;
        const struct stat after = state_of(fd.get(), path, clock);
        settled = same_state(st, after);
        st = after;
      }
    } else if (attempt > 1) {
      st = state_of(fd.get(), path, clock);  // its size now
    }
    snapshot.file_size = static_cast<uint64_t>(st.st_size);
    if (snapshot.file_size > max_bytes) {
      snapshot.outcome = FileSnapshot::Outcome::too_large;
      return snapshot;
    }
    const size_t size = static_cast<size_t>(snapshot.file_size);
    // A read again goes into the memory of the read before when the size is the same: memory touched
    // for the first time costs a page fault a page, which can make a read take long enough to cross
    // the next rewrite as well.
    if (!snapshot.bytes || size != room) {
      snapshot.bytes.reset();
      snapshot.bytes.reset(static_cast<char*>(std::malloc(size ? size : 1)));
      room = size;
    }
    if (!snapshot.bytes) {
      snapshot.outcome = FileSnapshot::Outcome::out_of_memory;
      return snapshot;
    }
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) throw os_error("Cannot read " + path, errno);
    snapshot.length = read_full_with(read, fd.get(), snapshot.bytes.get(), size, path);
    const bool vouched = check ? check(snapshot.view())
                               : settled && reads_again_as(read, fd.get(), snapshot.view(), path) &&
                                     same_state(st, state_of(fd.get(), path, clock));
    if (vouched) return snapshot;
    if (attempt == kSnapshotAttempts) return nothing_vouched(std::move(snapshot));
  }
}

void sync_and_close(UniqueFd& fd, const std::string& path) {
  if (::fsync(fd.get()) != 0) {
    const int err = errno;
    fd.reset();
    throw os_error("Cannot sync " + path, err);
  }
  fd.close(path);
}

void set_folder_sync_hook_for_testing(std::function<int(const std::string& folder)> hook) {
  std::lock_guard<std::mutex> lock(g_folder_sync_hook_mutex);
  g_folder_sync_hook = std::move(hook);
}

FolderSync sync_folder(const std::string& path) {
  std::function<int(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(g_folder_sync_hook_mutex);
    hook = g_folder_sync_hook;
  }
  const int answer = hook ? hook(path) : 0;
  UniqueFd fd = open_retrying(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) {
    if (errno == EACCES) return FolderSync::not_readable;
    throw os_error("Cannot sync the folder " + path, errno);
  }
  int err = answer;
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  // Some shared-folder and network file systems have no folder sync at all; their names are theirs to
  // keep, as a folder's that may not be read. SQLite ignores its own folder syncs' result alike.
  if (err == EINVAL || err == ENOTSUP) return FolderSync::not_supported;
  if (err != 0) throw os_error("Cannot sync the folder " + path, err);
  fd.close(path);
  return FolderSync::synced;
}

void create_folders(const std::string& path) {
  if (is_folder(path)) return;  // the common case: one look
  std::string made = !path.empty() && path.front() == '/' ? "/" : "";
  for (const std::string& part : path_components(path)) {
    if (part == ".") continue;
    const std::string parent = made.empty() ? "." : made;
    made = join_path(made, part);
    if (::mkdir(made.c_str(), 0777) == 0) {
      sync_folder(parent);
      continue;
    }
    const int err = errno;
    if (err == EEXIST && is_folder(made)) continue;
    throw os_error("Cannot create the folder " + path, err == EEXIST ? ENOTDIR : err);
  }
}

}  // namespace core

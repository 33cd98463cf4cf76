#include "core/posix_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/errors.h"
#include "core/paths.h"

namespace core {

namespace {

std::mutex g_folder_sync_hook_mutex;
std::function<int(const std::string&)> g_folder_sync_hook;  // guarded by g_folder_sync_hook_mutex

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

size_t read_full(int fd, void* buffer, size_t size, const std::string& path) {
  char* p = static_cast<char*>(buffer);
  size_t filled = 0;
  while (filled < size) {
    const ssize_t n = ::read(fd, p + filled, size - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("Cannot read " + path, errno);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  return filled;
}

namespace {

// True when nothing wrote to the file between the two looks: its size and both its times are the same.
bool same_version(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

FileSnapshot snapshot_regular_file(const std::string& path, uint64_t max_bytes) {
  FileSnapshot snapshot;
  const UniqueFd fd = open_retrying(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (!fd) {
    snapshot.outcome = FileSnapshot::Outcome::cannot_open;
    snapshot.error = errno;
    return snapshot;
  }
  struct stat before {};
  const bool stated = ::fstat(fd.get(), &before) == 0;
  if (!stated || !S_ISREG(before.st_mode)) {
    snapshot.outcome = FileSnapshot::Outcome::not_regular;
    snapshot.error = stated ? EINVAL : errno;
    return snapshot;
  }
  // A read that races another program's truncate can hand back zeros for bytes the file still counts
  // as its own (measured on ext4): the content is only trusted when the file's size and times are the
  // same after the read as before it. A file rewritten once is read again.
  for (int read_count = 1;; ++read_count) {
    snapshot.file_size = static_cast<uint64_t>(before.st_size);
    if (snapshot.file_size > max_bytes) {
      snapshot.outcome = FileSnapshot::Outcome::too_large;
      return snapshot;
    }
    const size_t size = static_cast<size_t>(snapshot.file_size);
    snapshot.bytes.reset(static_cast<char*>(std::malloc(size ? size : 1)));
    if (!snapshot.bytes) {
      snapshot.outcome = FileSnapshot::Outcome::out_of_memory;
      return snapshot;
    }
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) throw os_error("Cannot read " + path, errno);
    snapshot.length = read_full(fd.get(), snapshot.bytes.get(), size, path);
    struct stat after {};
    if (::fstat(fd.get(), &after) != 0) throw os_error("Cannot read " + path, errno);
    if (same_version(before, after)) return snapshot;
    if (read_count == kSnapshotReads) {
      snapshot.outcome = FileSnapshot::Outcome::changed;
      snapshot.bytes.reset();
      snapshot.length = 0;
      return snapshot;
    }
    before = after;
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

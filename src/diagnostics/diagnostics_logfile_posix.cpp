/*
 * Does the log's file work on POSIX systems through open descriptors. The constructor walks down
 * from the base, opening each subfolder relative to the one before, so dir_fd_ ends up at the last
 * of them. Files are then opened, looked up and renamed relative to dir_fd_, while size and writes
 * use file_fd_, which open_file must have set. The standard stream functions at the end stand
 * apart and throw nothing.
 */
#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "diagnostics/diagnostics_logfile.h"
#include "core/errors.h"
#include "core/posix_io.h"

namespace diagnostics::detail {
namespace {

[[noreturn]] void fail(const std::string& what, int err) { throw core::os_error(what, err); }

// The folder or file must be ours: a shared temporary folder lets anyone create our names first.
void require_owned(int fd, const std::string& what, bool directory) {
  struct stat st {};
  // Asks the open descriptor, not the name, so the answer is about the very object that will be
  // used even if the name is changed meanwhile.
  if (::fstat(fd, &st) != 0) fail("stat " + what, errno);
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) fail(what, directory ? ENOTDIR : EINVAL);
  if (st.st_uid != ::geteuid()) fail(what + " belongs to another user", EPERM);
  // A second name makes the file another one's too: appending would write into a file planted elsewhere.
  if (!directory && st.st_nlink != 1) fail(what + " has another link", EMLINK);
}

// mkdir -p for the base folder; an existing folder (or link to one) is fine.
void make_base(const std::filesystem::path& base) {
  std::filesystem::path partial;
  for (const auto& part : base) {
    partial /= part;
    // Each prefix is tried in turn: for /a/b these are /, /a and /a/b. EEXIST also comes back for
    // a plain file, which the O_DIRECTORY open in the constructor then refuses.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) fail("mkdir " + partial.string(), errno);
  }
}

}  // namespace

NativeFolder::NativeFolder(const std::filesystem::path& base, const std::vector<std::string>& subfolders) {
  make_base(base);
  dir_fd_.reset(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd_) fail("open " + base.string(), errno);
  std::filesystem::path where = base;
  for (const auto& sub : subfolders) {
    where /= sub;
    if (::mkdirat(dir_fd_.get(), sub.c_str(), 0700) != 0 && errno != EEXIST) {
      // Saved first, because closing the folder in reset may change errno.
      const int err = errno;
      dir_fd_.reset();
      fail("mkdir " + where.string(), err);
    }
    core::UniqueFd next(::openat(dir_fd_.get(), sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Taken before the move, which closes the parent folder and could overwrite the reason openat
    // failed.
    const int err = errno;
    dir_fd_ = std::move(next);
    if (!dir_fd_) fail("open " + where.string(), err);
    try {
      require_owned(dir_fd_.get(), where.string(), true);
    } catch (...) {
      dir_fd_.reset();
      throw;
    }
  }
}

NativeFolder::~NativeFolder() = default;

void NativeFolder::open_file(const std::string& name) {
  // O_NONBLOCK keeps a planted FIFO from blocking the open; it has no effect on a regular file.
  core::UniqueFd fd(::openat(dir_fd_.get(), name.c_str(),
                             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) fail("open " + name, errno);
  // Checked while still in the local fd: a throw closes the new descriptor and leaves file_fd_ as
  // it was.
  require_owned(fd.get(), name, false);
  file_fd_ = std::move(fd);
}

void NativeFolder::close_file() { file_fd_.reset(); }

bool NativeFolder::file_open() const { return file_fd_.valid(); }

std::uint64_t NativeFolder::file_size() const {
  struct stat st {};
  if (::fstat(file_fd_.get(), &st) != 0) fail("stat log file", errno);
  return static_cast<std::uint64_t>(st.st_size);
}

void NativeFolder::append(std::string_view bytes) {
  try {
    core::write_all(file_fd_.get(), bytes, "log file");
  } catch (const core::OsError& e) {
    // Rethrown under the log's own wording with the same error number, or EIO where the error
    // carries none.
    fail("write log file", e.error_number().value_or(EIO));
  }
}

bool NativeFolder::exists(const std::string& name) const {
  struct stat st {};
  // A link counts as existing even when its target is gone; any failure of the call counts as
  // absent.
  return ::fstatat(dir_fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void NativeFolder::replace(const std::string& from, const std::string& to) {
  if (::renameat(dir_fd_.get(), from.c_str(), dir_fd_.get(), to.c_str()) != 0) fail("rename " + from + " to " + to, errno);
}

}  // namespace diagnostics::detail

namespace diagnostics {
namespace {
int stream_fd(StandardStream stream) { return stream == StandardStream::output ? STDOUT_FILENO : STDERR_FILENO; }
}  // namespace

// F_GETFD fails on a closed descriptor, so this tells whether the stream is open without writing
// to it.
bool has_standard_stream(StandardStream stream) { return ::fcntl(stream_fd(stream), F_GETFD) != -1; }

void write_standard_stream(StandardStream stream, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(stream_fd(stream), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // Any other error drops the rest of the text silently. A short write goes on: if 4 of 10 bytes
    // were taken, the next turn offers the last 6.
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace diagnostics

#endif  // !_WIN32

#include "transfer/staging.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>

#include "core/errors.h"
#include "core/posix_io.h"

namespace copyloom {
namespace {

std::string join_folder(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

[[noreturn]] void throw_publish_error(const std::string& staging, const std::string& destination, int err) {
  const core::OsError e = core::os_error("Cannot publish " + staging + " as " + destination, err);
  if (err == EEXIST) throw core::FileExistsError(e.message(), err);
  throw e;
}

}  // namespace

std::string temporary_name(std::string_view tag) {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}() ^ (static_cast<uint64_t>(getpid()) << 32)};
  char unique[48];
  std::snprintf(unique, sizeof unique, "%016llx%llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(counter.fetch_add(1)));
  return std::string(kStagingPrefix) + std::string(tag) + unique + std::string(kStagingSuffix);
}

StagingFile::StagingFile(const std::string& folder) {
  // O_EXCL makes a name clash fail instead of opening someone else's file; try a few fresh names.
  for (int attempt = 0;; ++attempt) {
    std::string candidate = join_folder(folder, temporary_name());
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_.reset(fd);
      path_ = std::move(candidate);
      on_record_ = true;
      return;
    }
    const int err = errno;
    if (err == EINTR || (err == EEXIST && attempt < 8)) continue;
    throw core::os_error("Cannot create a temporary file in " + (folder.empty() ? "." : folder), err);
  }
}

StagingFile::~StagingFile() {
  close_quietly();
  if (on_record_) ::unlink(path_.c_str());
}

void StagingFile::write(const void* data, size_t size) { core::write_all(fd_.get(), data, size, path_); }

void StagingFile::sync_and_close() { core::sync_and_close(fd_, path_); }

void StagingFile::close_quietly() noexcept { fd_.reset(); }

void StagingFile::remove() {
  close_quietly();
  if (!on_record_) return;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    throw core::os_error("Cannot remove " + path_, errno);
  }
  on_record_ = false;
}

std::optional<std::string> StagingFile::publish(const std::string& destination) {
  close_quietly();
  auto leftover = publish_file(path_, destination);
  on_record_ = false;
  return leftover;
}

std::optional<std::string> publish_file(const std::string& staging, const std::string& destination) {
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
    return std::nullopt;
  }
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) throw_publish_error(staging, destination, err);
  // The file system has no non-replacing rename: a hard link never replaces either.
  if (::link(staging.c_str(), destination.c_str()) != 0) throw_publish_error(staging, destination, errno);
  if (::unlink(staging.c_str()) != 0 && errno != ENOENT) {
    return core::os_error("Cannot remove " + staging, errno).message();
  }
  return std::nullopt;
}

std::string leftover_staging_line(const std::string& staging, const std::string& error_text) {
  return "Could not remove the temporary name " + staging + " of a published file: " + error_text;
}

bool lexists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw core::os_error("Cannot inspect " + path, errno);
}

}  // namespace copyloom

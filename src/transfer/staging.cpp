/*
 * Creates, publishes and sweeps up the temporary files that hold a copy until it is complete. A
 * StagingFile creates a uniquely named file and locks it; after writing and syncing, publish moves
 * it to its final name without replacing anything. remove_abandoned_temporaries looks through
 * folders for names of the same pattern and removes those whose lock it can take. The lock is what
 * keeps the two sides apart, so the order of locking, unlinking and unlocking matters throughout.
 */
#include "transfer/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "core/errors.h"
#include "core/posix_io.h"

namespace copyloom {
namespace {

std::string join_folder(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

[[noreturn]] void throw_publish_error(const std::string& staging, const std::string& destination, int err) {
  // `err` is passed in, not read from errno here, because building the message could change errno.
  // A taken name gets its own exception type so that callers can tell it from other failures.
  const core::OsError e = core::os_error("Cannot publish " + staging + " as " + destination, err);
  if (err == EEXIST) throw core::FileExistsError(e.message(), err);
  throw e;
}

// A tag is empty or lowercase words each followed by "-".
bool valid_tag(std::string_view tag) {
  // Starting as if after a dash lets the empty tag pass and refuses a leading dash. "pull-" is
  // valid; "pull" and "pull--" are not.
  char previous = '-';
  for (const char c : tag) {
    if (c == '-' ? previous == '-' : !(c >= 'a' && c <= 'z')) return false;
    previous = c;
  }
  return previous == '-';
}

bool lowercase_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Never waits for another holder. On failure errno is still that of the last flock call, which
// claim_new_temporary reads.
int flock_exclusive_now(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Locks the temporary this process has just created. False when a sweep of another run got there
// between the creation and the lock (it holds the lock, or has removed the name already): the name is
// then the sweep's to remove. A file system without flock counts as locked.
bool claim_new_temporary(int fd) {
  if (flock_exclusive_now(fd) != 0) return errno != EWOULDBLOCK;
  struct stat st {};
  // The link count is read only once the lock is held: a sweep that had the file first has
  // unlinked it by then, which shows as zero links.
  return ::fstat(fd, &st) != 0 || st.st_nlink > 0;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens the folder `relative` under `root` one component at a time, following no link.
core::UniqueFd open_folder_beneath(const std::string& root, const std::string& relative) {
  // O_NOFOLLOW guards only the last component of a path, which is why each folder is opened
  // separately from its parent's descriptor.
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  core::UniqueFd folder = core::open_file(root, kFlags);
  std::string_view rest = relative;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    // Doubled slashes and "." are skipped, so "a//b/./c" opens a, b and c. A ".." could climb out
    // of the root; it is refused with ENOENT, which sweep_folder takes as nothing to look at.
    if (part.empty() || part == ".") continue;
    if (part == "..") throw core::os_error("Cannot open " + join_folder(root, relative), ENOENT);
    core::UniqueFd next = core::openat_retrying(folder.get(), part, kFlags);
    if (!next) throw core::os_error("Cannot open " + join_folder(root, relative), errno);
    folder = std::move(next);
  }
  return folder;
}

// Removes the entry `name` of the folder `dir` when it is an abandoned temporary; true when it did.
// The entry must still be the file that was locked when it is removed: a live writer releases its
// lock only after the temporary name is gone (published or removed).
bool remove_if_abandoned(int dir, const char* name, const std::string& path) {
  struct stat seen {};
  if (::fstatat(dir, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode)) return false;
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since the check above; the
  // comparison with `seen` then rejects it.
  const core::UniqueFd fd = core::openat_retrying(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat opened {};
  if (!fd || ::fstat(fd.get(), &opened) != 0 || !same_file(seen, opened)) return false;
  // Any failure leaves the file alone: a live writer holds the lock, or the file system has no
  // flock, in which case nothing is swept there.
  if (flock_exclusive_now(fd.get()) != 0) return false;
  struct stat now {};
  // Between the open and the lock the writer may have published the file and another may have
  // taken its name, so the name is looked up again under the lock.
  if (::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, opened)) return false;
  if (::unlinkat(dir, name, 0) != 0) {
    if (errno == ENOENT) return false;
    throw core::os_error("Could not remove the leftover temporary file " + path, errno);
  }
  return true;
}

void sweep_folder(const std::string& root, const std::string& relative, SweepResult& result) {
  const std::string shown = relative.empty() ? root : join_folder(root, relative);
  core::UniqueFd folder;
  try {
    folder = open_folder_beneath(root, relative);
  } catch (const core::OsError& e) {
    const int err = e.error_number().value_or(0);
    // Not created yet, or a link or a file in the way: nothing of ours to look at there.
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return;
    result.problems.push_back(core::os_error("Could not look for leftover temporary files in " + shown, err).message());
    return;
  }
  // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate leaves
  // `folder` usable for the lookups and removals relative to it.
  const int listing_fd = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
  DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
  if (listing == nullptr) {
    const int err = errno;
    if (listing_fd >= 0) ::close(listing_fd);
    result.problems.push_back(core::os_error("Could not look for leftover temporary files in " + shown, err).message());
    return;
  }
  struct CloseListing {
    DIR* listing;
    ~CloseListing() { ::closedir(listing); }
  } close_listing{listing};
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) {
        result.problems.push_back(
            core::os_error("Could not look for leftover temporary files in " + shown, errno).message());
      }
      return;
    }
    // The type is only a quick filter. File systems that report DT_UNKNOWN get past it, and
    // remove_if_abandoned checks for a regular file itself.
    if (entry->d_type == DT_DIR || entry->d_type == DT_LNK || !is_temporary_name(entry->d_name)) continue;
    // A file that can't be removed is noted as a problem and the listing goes on with the next.
    try {
      if (remove_if_abandoned(folder.get(), entry->d_name, join_folder(shown, entry->d_name))) ++result.removed;
    } catch (const core::OsError& e) {
      result.problems.push_back(e.message());
    }
  }
}

}  // namespace

std::string temporary_name(std::string_view tag) {
  if (!valid_tag(tag)) throw std::invalid_argument("temporary name tag \"" + std::string(tag) + "\"");
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}() ^ (static_cast<uint64_t>(getpid()) << 32)};
  char unique[48];
  // The random part is padded to 16 digits and the counter adds 1 to 16 more, which gives the 17
  // to 32 that is_temporary_name accepts. The counter keeps names within one process distinct even
  // if two random values agree.
  std::snprintf(unique, sizeof unique, "%016llx%llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(counter.fetch_add(1)));
  return std::string(kStagingPrefix) + std::string(tag) + unique + std::string(kStagingSuffix);
}

bool is_temporary_name(std::string_view name) {
  if (!name.starts_with(kStagingPrefix) || !name.ends_with(kStagingSuffix)) return false;
  const std::string_view middle =
      name.substr(kStagingPrefix.size(), name.size() - kStagingPrefix.size() - kStagingSuffix.size());
  // The last dash ends the tag, since the unique part has none: "pull-0123456789abcdef0" splits
  // into "pull-" and 17 hex digits. Without a dash the tag is empty.
  const size_t dash = middle.rfind('-');
  const size_t unique_start = dash == std::string_view::npos ? 0 : dash + 1;
  const std::string_view unique = middle.substr(unique_start);
  return unique.size() >= 17 && unique.size() <= 32 && lowercase_hex(unique) &&
         valid_tag(middle.substr(0, unique_start));
}

StagingFile::StagingFile(const std::string& folder, std::string_view tag) {
  const std::string where = folder.empty() ? "." : folder;
  // O_EXCL makes a name clash fail instead of opening someone else's file; try a few fresh names.
  for (int attempt = 0;; ++attempt) {
    std::string candidate = join_folder(folder, temporary_name(tag));
    core::UniqueFd fd = core::open_retrying(candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (!fd) {
      const int err = errno;
      // Attempts 0 to 7 may go round again, so at most nine names are tried.
      if (err == EEXIST && attempt < 8) continue;
      throw core::os_error("Cannot create a temporary file in " + where, err);
    }
    if (!claim_new_temporary(fd.get())) {
      if (attempt < 8) continue;
      throw core::os_error("Cannot create a temporary file in " + where, EBUSY);
    }
    // A duplicate shares the open file description that owns the flock, so the lock survives when
    // fd_ is closed after writing.
    core::UniqueFd lock(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!lock) {
      const int err = errno;
      ::unlink(candidate.c_str());
      throw core::os_error("Cannot create a temporary file in " + where, err);
    }
    // The members are set only once nothing can fail any more. A throwing constructor runs no
    // destructor, so the failure path above has to unlink the file itself.
    fd_ = std::move(fd);
    lock_ = std::move(lock);
    path_ = std::move(candidate);
    on_record_ = true;
    return;
  }
}

// The name goes before the lock does; the other way round, a sweep could lock the file while it
// still has its name.
StagingFile::~StagingFile() {
  close_quietly();
  if (on_record_) ::unlink(path_.c_str());
  lock_.reset();
}

// Leaves the file on disk: the destructor will no longer unlink it. The lock itself ends once fd_
// is closed as well, since both descriptors share it.
void StagingFile::forget() noexcept {
  on_record_ = false;
  lock_.reset();
}

void StagingFile::write(const void* data, size_t size) { core::write_all(fd_.get(), data, size, path_); }

void StagingFile::sync_and_close() { core::sync_and_close(fd_, path_); }

void StagingFile::close_quietly() noexcept { fd_.reset(); }

void StagingFile::remove() {
  close_quietly();
  if (!on_record_) return;
  // A name that is already gone counts as removed. On any other error the file stays on record and
  // locked, so the destructor tries once more.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    throw core::os_error("Cannot remove " + path_, errno);
  }
  on_record_ = false;
  lock_.reset();
}

// Closes without syncing, so a caller that needs the data on disk first calls sync_and_close. If
// publish_file throws, the file stays on record and is still this object's to remove. A returned
// text means that the file is published but its temporary name remains.
std::optional<std::string> StagingFile::publish(const std::string& destination, core::UniqueFd* keep_lock) {
  close_quietly();
  auto leftover = publish_file(path_, destination);
  on_record_ = false;
  if (keep_lock != nullptr) {
    *keep_lock = std::move(lock_);
  } else {
    lock_.reset();
  }
  return leftover;
}

std::optional<std::string> publish_file(const std::string& staging, const std::string& destination) {
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
    return std::nullopt;
  }
  const int err = errno;
  // Only these two codes lead to the fallback; others, such as EEXIST for a taken name, are final.
  if (err != EINVAL && err != ENOSYS) throw_publish_error(staging, destination, err);
  // The file system has no non-replacing rename: a hard link never replaces either.
  if (::link(staging.c_str(), destination.c_str()) != 0) throw_publish_error(staging, destination, errno);
  // The link has already published the file, so a failure here is returned as text, not thrown: an
  // exception would tell the caller that nothing was published.
  if (::unlink(staging.c_str()) != 0 && errno != ENOENT) {
    return core::os_error("Cannot remove " + staging, errno).message();
  }
  return std::nullopt;
}

std::string leftover_staging_line(const std::string& staging, const std::string& error_text) {
  return "Could not remove the temporary name " + staging + " of a published file: " + error_text;
}

SweepResult remove_abandoned_temporaries(const std::string& root, const std::vector<std::string>& relative,
                                         const std::function<void()>& between) {
  SweepResult result;
  for (const std::string& folder : relative) {
    // Runs before each folder, the first included. An exception from it ends the sweep between two
    // folders.
    if (between) between();
    sweep_folder(root, folder, result);
  }
  return result;
}

bool lexists(const std::string& path) {
  struct stat st;
  // lstat looks at the name itself, so a dangling link counts as existing. ENOTDIR means that a
  // parent is not a folder, so nothing can exist below it; other errors leave the question open
  // and are thrown.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw core::os_error("Cannot inspect " + path, errno);
}

}  // namespace copyloom

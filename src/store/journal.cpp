// TransferJournal: the destination lock, opening and checking the database, schema, close.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>

#include "core/posix_io.h"
#include "store/internal.h"
#include "store/sqlite_statement.h"

namespace ledgermoss {
namespace {

const char kLockConflict[] = "Another transfer is using this destination. Finish or stop it before trying again.";
const char kIntegrityFailed[] = "The transfer checkpoint failed its integrity check.";

// The checkpoint, its lock and its folder are always real entries inside the destination: one that is a
// link could make the checkpoint read and write a file elsewhere, so it is refused, never followed.
core::OsError link_refused(const std::string& path) {
  return core::OsError(path + " is a link, and the transfer checkpoint never follows links", ELOOP);
}

const char kCreateTable[] = R"(
    CREATE TABLE IF NOT EXISTS completed (
        device TEXT NOT NULL, remote TEXT NOT NULL, variant TEXT NOT NULL,
        source_size INTEGER NOT NULL, outputs TEXT NOT NULL,
        completed_at TEXT NOT NULL, source_revision TEXT,
        PRIMARY KEY (device, remote, variant)
    )
)";

std::mutex g_log_mutex;
LogSink g_log_sink;  // guarded by g_log_mutex

}  // namespace

void set_log_sink(LogSink sink) {
  std::lock_guard<std::mutex> guard(g_log_mutex);
  g_log_sink = std::move(sink);
}

namespace detail {

void log_line(const std::string& line) {
  std::lock_guard<std::mutex> guard(g_log_mutex);
  if (g_log_sink) {
    g_log_sink(line);
  } else {
    std::fprintf(stderr, "ledgermoss: %s\n", line.c_str());
  }
}

DatabaseError database_error(sqlite3* db) {
  return DatabaseError(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

}  // namespace detail

TransferJournal::TransferJournal(const std::string& dest_root, const std::optional<std::string>& device_id,
                                 CancelHook check_cancel)
    : dest_root_(detail::canonical_path(dest_root)),
      device_id_(device_id.value_or("")),
      check_cancel_(std::move(check_cancel)),
      directory_(detail::join_path(dest_root_, ".tessalune")),
      path_(detail::join_path(directory_, "checkpoint.sqlite3")) {}

TransferJournal::~TransferJournal() {
  try {
    close();
  } catch (const std::exception& e) {
    detail::log_line("Closing the transfer checkpoint at " + path_ + " failed: " + core::error_text(e));
  } catch (...) {
    detail::log_line("Closing the transfer checkpoint at " + path_ + " failed.");
  }
}

TransferJournal& TransferJournal::open() {
  try {
    open_steps();
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    // The clean-up must not hide why the open failed: a close failure here is only logged.
    try {
      close();
    } catch (const std::exception& e) {
      detail::log_line("Releasing the transfer checkpoint at " + path_ +
                       " after a failed open also failed: " + core::error_text(e));
    } catch (...) {
      detail::log_line("Releasing the transfer checkpoint at " + path_ + " after a failed open also failed.");
    }
    try {
      std::rethrow_exception(failure);
    } catch (const PersistenceError&) {
      throw;
    } catch (const std::exception& e) {
      throw PersistenceError("Cannot open the transfer checkpoint at " + path_ + ": " + core::error_text(e) +
                                 ". Choose another writable destination, or preserve this checkpoint and "
                                 "contact support.",
                             failure);
    }
  }
  return *this;
}

void TransferJournal::open_steps() {
  core::create_folders(directory_);
  struct stat folder {};
  if (::lstat(directory_.c_str(), &folder) != 0) throw core::os_error(directory_, errno);
  if (S_ISLNK(folder.st_mode)) throw link_refused(directory_);

  const std::string lock_path = detail::join_path(directory_, "transfer.lock");
  lock_fd_ = core::open_retrying(lock_path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666).release();
  if (lock_fd_ < 0 && errno == ELOOP) throw link_refused(lock_path);
  if (lock_fd_ < 0) throw core::os_error(lock_path, errno);
  const off_t end = ::lseek(lock_fd_, 0, SEEK_END);
  if (end < 0) throw core::os_error(lock_path, errno);
  if (end == 0) core::write_all(lock_fd_, "0", lock_path);
  if (::lseek(lock_fd_, 0, SEEK_SET) < 0) throw core::os_error(lock_path, errno);

  // flock belongs to this open file description, so a second open conflicts even in this process,
  // and the lock ends with the descriptor, so a crash leaves none behind.
  int rc;
  do {
    rc = ::flock(lock_fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw PersistenceError(kLockConflict, std::make_exception_ptr(core::os_error(lock_path, errno)));
  locked_ = true;

  sqlite3* db = nullptr;
  const int open_rc = sqlite3_open_v2(
      path_.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  connection_ = db;  // even a failed open leaves a handle to close
  if (open_rc != SQLITE_OK) {
    if (db != nullptr && sqlite3_extended_errcode(db) == SQLITE_CANTOPEN_SYMLINK) throw link_refused(path_);
    if (db == nullptr) throw DatabaseError(sqlite3_errstr(open_rc), open_rc);
    throw detail::database_error(db);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 10000);

  detail::execute(db, "PRAGMA synchronous=FULL");
  detail::execute(db, "PRAGMA journal_mode=DELETE");
  {
    detail::Statement check(db, "PRAGMA quick_check");
    if (!check.step() || check.column_text(0) != std::optional<std::string>("ok"))
      throw PersistenceError(kIntegrityFailed);
  }
  detail::execute(db, kCreateTable);
  std::set<std::string> columns;
  {
    detail::Statement info(db, "PRAGMA table_info(completed)");
    while (info.step()) columns.insert(info.column_text(1).value_or(""));
  }
  if (columns.count("source_revision") == 0)
    detail::execute(db, "ALTER TABLE completed ADD COLUMN source_revision TEXT");
  // Each statement above ran in autocommit mode: nothing is pending here.
}

void TransferJournal::close() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::exception_ptr failure;
  if (connection_ != nullptr) {
    sqlite3* db = connection_;
    connection_ = nullptr;
    if (sqlite3_close_v2(db) != SQLITE_OK) failure = std::make_exception_ptr(detail::database_error(db));
  }
  if (lock_fd_ >= 0) {
    if (locked_) {
      try {
        if (close_fault_for_testing_) close_fault_for_testing_();
        if (::flock(lock_fd_, LOCK_UN) != 0) throw core::os_error("Releasing the destination lock", errno);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    const int fd = lock_fd_;
    lock_fd_ = -1;
    locked_ = false;
    // No retry on EINTR: the descriptor is released either way on Linux.
    if (::close(fd) != 0) failure = std::make_exception_ptr(core::os_error("Closing the destination lock", errno));
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace ledgermoss

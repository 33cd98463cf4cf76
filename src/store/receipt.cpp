// CsvManifest: the synced CSV transfer receipt and its spreadsheet guard.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/posix_io.h"
#include "core/text.h"
#include "core/timeutil.h"
#include "store/internal.h"

namespace ledgermoss {
namespace {

const char kHeader[] = "remote_path,local_path,source_size_bytes,status,worker_id,error,recorded_at_utc\r\n";
const char kByteOrderMark[] = "\xEF\xBB\xBF";

// Unicode white space as str.isspace() knows it.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// One field with minimal quoting: quoted only when it holds a comma, a double quote, CR or LF.
void append_field(std::string& line, const std::string& value) {
  if (value.find_first_of(",\"\r\n") == std::string::npos) {
    line += value;
    return;
  }
  line += '"';
  for (const char c : value) {
    if (c == '"') line += '"';
    line += c;
  }
  line += '"';
}

void sync(int fd) {
  if (::fsync(fd) != 0) {
    const int err = errno;
    throw core::OsError(core::errno_text(err), err);
  }
}

// The receipt's messages name its path once; the reason after it is the system's text alone.
void write_line(int fd, std::string_view bytes, const std::string& path) {
  try {
    core::write_all(fd, bytes, path);
  } catch (const core::OsError& e) {
    const int err = e.error_number().value_or(EIO);
    throw core::OsError(core::errno_text(err), err);
  }
}

}  // namespace

std::string csv_cell(const std::string& value) {
  const std::u32string code_points = core::decode_utf8(value);
  for (const char32_t c : code_points) {
    if (is_unicode_space(c)) continue;
    if (c == '=' || c == '+' || c == '-' || c == '@') return "'" + value;
    break;
  }
  return value;
}

CsvManifest::CsvManifest(const std::string& path) : path_(detail::absolute_path(path)) {
  try {
    // O_EXCL also refuses a link at the path, dangling or not: nothing existing is ever opened.
    fd_ = core::open_retrying(path_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (!fd_) {
      const int err = errno;
      throw core::OsError(core::errno_text(err), err);
    }
    write_line(fd_.get(), std::string(kByteOrderMark) + kHeader, path_);
    sync(fd_.get());
    // The file's sync keeps its bytes; its name is the folder's to keep.
    core::sync_folder(detail::parent_of(path_));
  } catch (const core::OsError& e) {
    fd_.reset();  // the creation error is the one to report
    throw PersistenceError("Cannot create the transfer receipt at " + path_ + ": " + core::error_text(e),
                           std::current_exception());
  }
}

CsvManifest::~CsvManifest() {
  try {
    close();
  } catch (const std::exception& e) {
    detail::log_line(core::error_text(e));
  }
}

void CsvManifest::operator()(const std::string& remote_path, const std::optional<std::string>& local_path,
                             int64_t size_bytes, bool ok, int64_t worker_id,
                             const std::optional<std::string>& error_message) {
  std::string line;
  append_field(line, csv_cell(remote_path));
  line += ',';
  append_field(line, csv_cell(local_path.value_or("")));
  line += ',' + std::to_string(size_bytes) + ',';
  line += ok ? "complete" : "failed";
  line += ',' + std::to_string(worker_id) + ',';
  append_field(line, csv_cell(error_message.value_or("")));
  line += ',';
  std::lock_guard<std::mutex> guard(lock_);
  // The time is taken under the lock so that the rows' times rise with their order in the file.
  line += core::now_utc_iso() + "\r\n";
  try {
    if (!fd_) throw core::OsError("the receipt is already closed");
    write_line(fd_.get(), line, path_);
    sync(fd_.get());
  } catch (const core::OsError& e) {
    throw PersistenceError("Cannot write the transfer receipt at " + path_ + ": " + core::error_text(e) +
                               ". Copied files are preserved; check free space and folder permissions.",
                           std::current_exception());
  }
}

void CsvManifest::write(const core::ReceiptRow& row) {
  (*this)(row.remote_path, row.local_path, row.size, row.ok, row.worker, row.error);
}

void CsvManifest::close() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!fd_) return;
  std::exception_ptr failure;
  try {
    core::sync_and_close(fd_, path_);
  } catch (const core::OsError& e) {
    const int err = e.error_number().value_or(EIO);
    failure = std::make_exception_ptr(core::OsError(core::errno_text(err), err));
  }
  if (failure)
    throw PersistenceError("Cannot finish the transfer receipt at " + path_ + ": " + core::error_text(failure),
                           failure);
}

}  // namespace ledgermoss

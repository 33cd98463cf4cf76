/*
 * Does the log's file work on Windows by full path: the constructor creates and checks the folders
 * and keeps the last one's path in folder_, to which the other methods join a file name. open_file
 * puts a checked handle in file_, and file_size and append work on that handle. Failed system
 * calls reach the caller as core::OsError through fail. The standard stream functions at the end
 * look up their handle at each call and throw nothing.
 */
#ifdef _WIN32

#include <windows.h>

#include <algorithm>

#include "diagnostics/diagnostics_logfile.h"
#include "core/errors.h"

namespace diagnostics::detail {
namespace {

// Reads the thread's last error itself, so a caller whose own check failed, rather than a system
// call, sets one with SetLastError first.
[[noreturn]] void fail(const std::string& what) {
  const DWORD err = GetLastError();
  throw core::OsError(what + ": Windows error " + std::to_string(err), static_cast<int>(err));
}

// Going through u8string makes path read the bytes as UTF-8; a plain narrow string would be read
// in the active code page.
std::wstring widen(const std::string& utf8) { return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).wstring(); }

// A folder we create or reuse must be a real folder, not a reparse point (junction or link).
void require_plain_folder(const std::wstring& path, const std::string& what) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) fail("open " + what);
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    SetLastError(ERROR_DIRECTORY);
    fail("open " + what);
  }
}

}  // namespace

NativeFolder::NativeFolder(const std::filesystem::path& base, const std::vector<std::string>& subfolders) {
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  // The error_code overload is used so that a failure leaves here as core::OsError, like the
  // others, and not as filesystem_error.
  if (ec) throw core::OsError("mkdir " + base.string() + ": " + ec.message(), ec.value());
  std::filesystem::path where = base;
  for (const auto& sub : subfolders) {
    where /= sub;
    // The default security of a folder under the user's profile or temporary folder grants only the
    // user, the system and administrators.
    if (!CreateDirectoryW(where.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      fail("mkdir " + where.string());
    // ERROR_ALREADY_EXISTS is also given when a plain file has the name, so the check runs whether
    // or not the folder is new.
    require_plain_folder(where.wstring(), where.string());
  }
  folder_ = where.wstring();
}

NativeFolder::~NativeFolder() { close_file(); }

void NativeFolder::open_file(const std::string& name) {
  const std::wstring path = folder_ + L"\\" + widen(name);
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes writes land at the end of the file.
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target, which lets the
  // attribute check below see it.
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("open " + name);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || info.nNumberOfLinks != 1) {
    CloseHandle(h);
    // Set after CloseHandle, which could change the last error. Whichever condition failed, the
    // caller sees access denied.
    SetLastError(ERROR_ACCESS_DENIED);
    fail("open " + name);
  }
  // The old handle goes only once the new one has passed, so a refused open leaves the current
  // file in use.
  close_file();
  file_ = h;
}

void NativeFolder::close_file() {
  if (file_ != nullptr) CloseHandle(static_cast<HANDLE>(file_));
  // Cleared so that a second close, as from the destructor after a failed rotation, does nothing,
  // and file_open tells the truth.
  file_ = nullptr;
}

bool NativeFolder::file_open() const { return file_ != nullptr; }

std::uint64_t NativeFolder::file_size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(static_cast<HANDLE>(file_), &size)) fail("stat log file");
  return static_cast<std::uint64_t>(size.QuadPart);
}

void NativeFolder::append(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    // WriteFile counts in 32 bits, so at most 1 GiB goes at a time: 2.5 GiB would take writes of
    // 1, 1 and 0.5.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(static_cast<HANDLE>(file_), bytes.data(), chunk, &written, nullptr)) fail("write log file");
    bytes.remove_prefix(written);
  }
}

bool NativeFolder::exists(const std::string& name) const {
  const std::wstring path = folder_ + L"\\" + widen(name);
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void NativeFolder::replace(const std::string& from, const std::string& to) {
  const std::wstring a = folder_ + L"\\" + widen(from), b = folder_ + L"\\" + widen(to);
  if (!MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING)) fail("rename " + from + " to " + to);
}

}  // namespace diagnostics::detail

namespace diagnostics {
namespace {
DWORD stream_handle_id(StandardStream stream) {
  return stream == StandardStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
}
}  // namespace

bool has_standard_stream(StandardStream stream) {
  HANDLE h = GetStdHandle(stream_handle_id(stream));
  // Null means the process has no such stream, as is usual in a windowed program;
  // INVALID_HANDLE_VALUE means the lookup failed.
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

void write_standard_stream(StandardStream stream, std::string_view text) {
  HANDLE h = GetStdHandle(stream_handle_id(stream));
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace diagnostics

#endif  // _WIN32

// The rotating log file behind the file handler (internal to diagnostics).
//
// The log may live in a shared temporary folder, where another user can create our folders first or plant
// a link named like the log. So the folders below the base are created 0700 and opened without following
// links, folders and files we do not own are refused, and the file is created 0600 without following a
// link; a file with a second name (a hard link) is refused too. Rotation and reopening work relative to
// the open folder, never through its path again.
//
// Not thread-safe: the file handler serialises every call under its lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/diagnostics.h"
#ifndef _WIN32
#include "core/posix_io.h"
#endif

namespace diagnostics::detail {

// An open log folder and at most one open file in it; names are plain file names inside the folder.
// One implementation per platform (diagnostics_logfile_posix.cpp, diagnostics_logfile_win32.cpp).
class NativeFolder {
 public:
  // See LogFile's constructor. Throws core::OsError.
  NativeFolder(const std::filesystem::path& base, const std::vector<std::string>& subfolders);
  ~NativeFolder();
  NativeFolder(const NativeFolder&) = delete;
  NativeFolder& operator=(const NativeFolder&) = delete;

  // Opens `name` for appending, creating it 0600; a link (symbolic or hard) or anything not a regular
  // file of ours is refused. Replaces the open file only on success. Throws core::OsError.
  void open_file(const std::string& name);
  void close_file();
  bool file_open() const;
  std::uint64_t file_size() const;  // throws core::OsError
  // One write of everything (short writes are continued). Throws core::OsError.
  void append(std::string_view bytes);
  bool exists(const std::string& name) const;
  // Renames `from` to `to`, replacing `to`. Throws core::OsError.
  void replace(const std::string& from, const std::string& to);

 private:
#ifdef _WIN32
  std::wstring folder_;
  void* file_ = nullptr;
#else
  core::UniqueFd dir_fd_;
  core::UniqueFd file_fd_;
#endif
};

class LogFile {
 public:
  // Creates `base` with its missing parents (links in `base` are followed: it is the user's or the
  // system's choice), then each of `subfolders` below it (0700, no links, ours only), and opens `name` in
  // the last one for appending, creating it 0600. Throws core::OsError when any step fails.
  LogFile(const std::filesystem::path& base, const std::vector<std::string>& subfolders, std::string name);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // The full path of the log file.
  const std::filesystem::path& path() const { return path_; }

  // Appends `bytes` with one write. When the file is not empty and its size plus bytes.size() reaches
  // max_bytes, it first becomes backup 1 (backup n becomes n+1, up to `backups`; the oldest is dropped)
  // and a new empty file takes its place. Throws core::OsError; the record is then lost, and a file
  // closed by a failed rotation is reopened by the next call.
  void write_record(std::string_view bytes, std::uint64_t max_bytes, int backups);

 private:
  void rotate(int backups);

  NativeFolder folder_;
  std::string name_;
  std::filesystem::path path_;
};

// Standard error, as the handlers and hooks use it (see has_standard_stream()).
inline bool has_stderr() { return has_standard_stream(StandardStream::error); }
inline void write_stderr(std::string_view text) { write_standard_stream(StandardStream::error, text); }

}  // namespace diagnostics::detail

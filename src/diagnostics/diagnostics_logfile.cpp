/*
 * Appends log records to one file and shifts numbered backups first when a record would bring a
 * non-empty file up to the limit. The file work goes through folder_ by plain name; path_ only
 * tells callers where the log is.
 */
#include "diagnostics/diagnostics_logfile.h"

namespace diagnostics::detail {

LogFile::LogFile(const std::filesystem::path& base, const std::vector<std::string>& subfolders,
                 std::string name)
    : folder_(base, subfolders), name_(std::move(name)) {
  path_ = base;
  for (const auto& sub : subfolders) path_ /= sub;
  path_ /= name_;
  folder_.open_file(name_);
}

LogFile::~LogFile() = default;

void LogFile::write_record(std::string_view bytes, std::uint64_t max_bytes, int backups) {
  if (!folder_.file_open()) folder_.open_file(name_);
  // An empty file is never rotated: that would only push an empty backup out in front of real ones.
  const std::uint64_t size = folder_.file_size();
  if (max_bytes > 0 && size > 0 && size + bytes.size() >= max_bytes) rotate(backups);
  folder_.append(bytes);
}

void LogFile::rotate(int backups) {
  auto backup = [&](int n) { return name_ + "." + std::to_string(n); };
  // Highest number first, so no backup is overwritten before it has moved: with backups = 3, .2
  // becomes .3, then .1 becomes .2.
  for (int n = backups - 1; n >= 1; --n) {
    if (folder_.exists(backup(n))) folder_.replace(backup(n), backup(n + 1));
  }
  if (backups > 0) {
    folder_.close_file();
    folder_.replace(name_, backup(1));
  } else {
    folder_.close_file();
  }
  folder_.open_file(name_);
}

}  // namespace diagnostics::detail

// Pieces of ledgermoss shared between its files; not part of the module's interface.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.h"
#include "core/posix_io.h"
#include "core/records.h"
#include "store/ledgermoss.h"

namespace ledgermoss::detail {

// Sends one line to the module's log sink.
void log_line(const std::string& line);

// --- Files (files.cpp) ---
// Whether open_regular follows a link in the last component.
enum class FollowLinks { kYes, kNo };
// Opens `path` read-only, close-on-exec and without blocking (a FIFO never waits for a writer), and
// refuses anything but a regular file. The result owns the descriptor.
class ReadOnlyFile {
 public:
  ReadOnlyFile(const std::string& path, FollowLinks follow);
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  int64_t size() const { return size_; }
  // SHA-256 of the whole content from the start, hook as for file_sha256.
  std::string sha256(const CancelHook& check_cancel) const;

 private:
  std::string path_;
  core::UniqueFd fd_;
  int64_t size_ = 0;
};

// --- Paths: core's (core/paths.h) ---
using core::absolute_path;
using core::canonical_path;
using core::join_path;
using core::parent_of;
using core::components_below;

// --- The outputs column (outputs_json.cpp) ---
// The JSON text of an output list: ", " and ": " separators, members "path", "size", "sha256",
// everything outside printable ASCII escaped as \uXXXX (bytes that are not UTF-8 as \udcXX).
std::string outputs_json(const std::vector<core::CheckpointOutput>& outputs);
// The elements of a stored outputs text, or nullopt when it is not JSON, not a non-empty array, or an
// element lacks "path" (text), "size" (integer) or "sha256" (text). Further members are ignored.
std::optional<std::vector<core::CheckpointOutput>> parse_outputs_json(std::string_view text);

// --- SQLite (sqlite_statement.h) ---
// The connection's latest error as a DatabaseError.
DatabaseError database_error(sqlite3* db);

}  // namespace ledgermoss::detail

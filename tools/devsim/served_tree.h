// The host folder a device serves as /DCIM, read without ever leaving it.
//
// AFC paths are split into components before anything is opened: "." and empty components are
// dropped, ".." is refused, and each component is opened relative to its parent with O_NOFOLLOW, so
// neither a link nor a crafted path reaches outside the folder. Links are reported as S_IFLNK and
// never followed; only regular files can be opened. The virtual root "/" holds only "DCIM".
// Results are AFC status codes (0 on success). Thread-safe: holds only a descriptor of the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace devsim {

namespace afc_code {
constexpr uint64_t success = 0;
constexpr uint64_t unknown = 1;
constexpr uint64_t header_invalid = 2;
constexpr uint64_t no_resources = 3;
constexpr uint64_t read_error = 4;
constexpr uint64_t invalid_arg = 7;
constexpr uint64_t object_not_found = 8;
constexpr uint64_t object_is_dir = 9;
constexpr uint64_t perm_denied = 10;
constexpr uint64_t not_supported = 15;
constexpr uint64_t io_error = 20;
}  // namespace afc_code

struct FileInfo {
  uint64_t size = 0;
  uint64_t blocks = 0;
  uint64_t nlink = 1;
  const char* ifmt = "S_IFREG";
  uint64_t mtime_ns = 0;
  uint64_t birthtime_ns = 0;
};

class ServedTree {
 public:
  // Opens the folder; throws std::runtime_error when it is not a readable folder.
  explicit ServedTree(const std::filesystem::path& folder);
  ~ServedTree();
  ServedTree(const ServedTree&) = delete;
  ServedTree& operator=(const ServedTree&) = delete;

  uint64_t stat(std::string_view afc_path, FileInfo* out) const;
  // Entry names, sorted, without "." and "..".
  uint64_t list(std::string_view afc_path, std::vector<std::string>* names) const;
  // A read-only descriptor of a regular file, owned by the caller.
  uint64_t open(std::string_view afc_path, int* fd) const;

  // The canonical AFC spelling of a path ("/DCIM/100APPLE/IMG_0001.JPG"), used to match faults;
  // empty when the path is refused.
  static std::string canonical(std::string_view afc_path);

 private:
  struct Parent;
  // Opens the folder that holds the last component; code and descriptor through Parent.
  uint64_t walk(std::string_view afc_path, Parent* parent) const;

  int root_fd_ = -1;
};

}  // namespace devsim

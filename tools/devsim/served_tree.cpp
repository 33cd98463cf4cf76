/*
 * Maps AFC paths onto one host folder and answers stat, list and open with AFC status codes. Each
 * of these calls goes through walk(), which has split() clean the path, opens the folders above
 * the last component one after another, and leaves a descriptor and a name in a Parent. The caller
 * then does its final step relative to that descriptor. Two paths leave no descriptor: the virtual
 * root, answered without touching the disk, and the served folder itself, reached through
 * root_fd_. No state is kept between calls.
 */
#include "served_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace devsim {
namespace {

// ELOOP is what opening a link with O_NOFOLLOW gives, so a client that opens a link is told
// permission denied, not that the file is missing.
uint64_t code_from_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return afc_code::object_not_found;
    case EISDIR:
      return afc_code::object_is_dir;
    case EACCES:
    case EPERM:
    case ELOOP:
      return afc_code::perm_denied;
    case ENAMETOOLONG:
    case EINVAL:
      return afc_code::invalid_arg;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return afc_code::no_resources;
    default:
      return afc_code::io_error;
  }
}

// Splits an AFC path. kind: 0 refused, 1 the virtual root, 2 inside /DCIM (components after it).
struct Split {
  // Refused is the default, so each early return in split() refuses the path.
  int kind = 0;
  std::vector<std::string> parts;
};

// "/DCIM//100APPLE/./a" gives kind 2 with the parts "100APPLE" and "a"; "/", "." and an empty path
// give kind 1. The first component must be exactly "DCIM", in that case.
Split split(std::string_view path) {
  // The path ends at its first NUL, as the device reads a C string.
  path = path.substr(0, std::min(path.find('\0'), path.size()));
  Split out;
  std::vector<std::string> parts;
  size_t pos = 0;
  // pos moves one past each separator or past the end, so the loop also takes a last component
  // without a slash after it, and it ends once pos exceeds the size.
  while (pos <= path.size()) {
    size_t next = std::min(path.find('/', pos), path.size());
    std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    // Refused outright, not resolved: even "DCIM/../DCIM", which would end up inside, is turned
    // down.
    if (part == "..") return out;
    parts.emplace_back(part);
  }
  if (parts.empty()) {
    out.kind = 1;
    return out;
  }
  if (parts.front() != "DCIM") return out;
  parts.erase(parts.begin());
  out.kind = 2;
  out.parts = std::move(parts);
  return out;
}

const char* ifmt_name(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return "S_IFDIR";
    case S_IFLNK: return "S_IFLNK";
    case S_IFIFO: return "S_IFIFO";
    case S_IFSOCK: return "S_IFSOCK";
    case S_IFCHR: return "S_IFCHR";
    case S_IFBLK: return "S_IFBLK";
    default: return "S_IFREG";
  }
}

uint64_t nanoseconds(const struct statx_timestamp& t) {
  return static_cast<uint64_t>(t.tv_sec) * 1000000000ULL + t.tv_nsec;
}

void fill(const struct statx& sx, FileInfo* out) {
  out->size = sx.stx_size;
  out->blocks = sx.stx_blocks;
  out->nlink = sx.stx_nlink;
  out->ifmt = ifmt_name(sx.stx_mode);
  out->mtime_ns = nanoseconds(sx.stx_mtime);
  // Not every file system records a creation time. The returned mask says whether stx_btime was
  // filled in; if not, the modification time stands in for it.
  out->birthtime_ns = (sx.stx_mask & STATX_BTIME) ? nanoseconds(sx.stx_btime) : out->mtime_ns;
}

}  // namespace

// Carries what walk() found and closes the descriptor on each return path of its callers. They
// must check virtual_root first, because fd is -1 in that case too.
struct ServedTree::Parent {
  int fd = -1;           // the folder holding `name`; -1 for the served folder itself
  std::string name;      // last component; empty when the path is the served folder
  bool virtual_root = false;
  ~Parent() {
    if (fd >= 0) close(fd);
  }
};

// An O_PATH descriptor only marks a place in the file system: it serves as the base for openat and
// statx but can't be read itself. It stays on the same folder even if that is renamed later.
ServedTree::ServedTree(const std::filesystem::path& folder) {
  root_fd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd_ < 0)
    throw std::runtime_error("cannot open the DCIM folder " + folder.string() + ": " + std::strerror(errno));
}

ServedTree::~ServedTree() {
  if (root_fd_ >= 0) close(root_fd_);
}

// "DCIM/./100APPLE//" becomes "/DCIM/100APPLE", so different spellings of a path match the same
// fault rule. The disk is not consulted, so the path need not exist.
std::string ServedTree::canonical(std::string_view afc_path) {
  Split s = split(afc_path);
  if (s.kind == 0) return {};
  if (s.kind == 1) return "/";
  std::string out = "/DCIM";
  for (const auto& part : s.parts) out += "/" + part;
  return out;
}

uint64_t ServedTree::walk(std::string_view afc_path, Parent* parent) const {
  Split s = split(afc_path);
  // split() does not say why it refused, so the original text is searched: a path with ".." is
  // denied, and another name outside DCIM simply does not exist.
  if (s.kind == 0) return afc_path.find("..") != std::string_view::npos ? afc_code::perm_denied
                                                                         : afc_code::object_not_found;
  if (s.kind == 1) {
    parent->virtual_root = true;
    return afc_code::success;
  }
  // Success with fd still -1 tells the callers that the path is the served folder itself.
  if (s.parts.empty()) return afc_code::success;
  int dir = root_fd_;
  // Stops before the last component, since the callers treat that one differently: stat reports a
  // link as it is, list needs a folder, and open needs a file.
  for (size_t i = 0; i + 1 < s.parts.size(); ++i) {
    int next = openat(dir, s.parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved at once because the close below may overwrite errno.
    int err = errno;
    // Each folder is closed once its child is open, but root_fd_ belongs to the tree and must stay
    // open for later calls.
    if (dir != root_fd_) close(dir);
    if (next < 0) return code_from_errno(err);
    dir = next;
  }
  // Parent closes its descriptor when it goes away, so an entry directly in the served folder gets
  // a duplicate; handing over root_fd_ itself would leave the tree unusable after one call.
  parent->fd = dir == root_fd_ ? fcntl(root_fd_, F_DUPFD_CLOEXEC, 0) : dir;
  if (parent->fd < 0) return code_from_errno(errno);
  parent->name = s.parts.back();
  return afc_code::success;
}

uint64_t ServedTree::stat(std::string_view afc_path, FileInfo* out) const {
  Parent parent;
  if (uint64_t code = walk(afc_path, &parent); code != afc_code::success) return code;
  if (parent.virtual_root) {
    *out = FileInfo{};
    out->ifmt = "S_IFDIR";
    out->nlink = 3;
    return afc_code::success;
  }
  struct statx sx {};
  int dir = parent.fd >= 0 ? parent.fd : root_fd_;
  const char* name = parent.fd >= 0 ? parent.name.c_str() : "";
  // With AT_EMPTY_PATH and an empty name, statx describes the descriptor itself, which is how the
  // served folder is reported. Otherwise the name is looked up and a link describes itself.
  int flags = AT_SYMLINK_NOFOLLOW | (parent.fd >= 0 ? 0 : AT_EMPTY_PATH);
  if (statx(dir, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return code_from_errno(errno);
  fill(sx, out);
  return afc_code::success;
}

uint64_t ServedTree::list(std::string_view afc_path, std::vector<std::string>* names) const {
  Parent parent;
  if (uint64_t code = walk(afc_path, &parent); code != afc_code::success) return code;
  names->clear();
  if (parent.virtual_root) {
    names->push_back("DCIM");
    return afc_code::success;
  }
  // Opening "." anew gives a descriptor that can be read, which root_fd_ can't, and one with its
  // own read position, so listings on several threads don't disturb each other.
  int fd = parent.fd >= 0 ? openat(parent.fd, parent.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                          : openat(root_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return code_from_errno(errno);
  // On success the stream takes over fd and closedir closes it; only the failure path below may
  // close it directly.
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int err = errno;
    close(fd);
    return code_from_errno(err);
  }
  // readdir returns null at the end and on an error alike. Clearing errno first lets the check
  // after the loop tell a complete listing from a broken one.
  errno = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names->emplace_back(entry->d_name);
  }
  int err = errno;
  closedir(dir);
  if (err != 0) return code_from_errno(err);
  std::sort(names->begin(), names->end());
  return afc_code::success;
}

uint64_t ServedTree::open(std::string_view afc_path, int* fd) const {
  Parent parent;
  if (uint64_t code = walk(afc_path, &parent); code != afc_code::success) return code;
  if (parent.virtual_root || parent.fd < 0) return afc_code::object_is_dir;
  // O_NONBLOCK keeps a FIFO from blocking the open; only regular files get past the check below.
  int file = openat(parent.fd, parent.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (file < 0) return code_from_errno(errno);
  struct stat st {};
  if (fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(file);
    // A folder opens for reading without an error, so it is told apart only here. If fstat itself
    // failed, st is still zero and the answer is perm_denied.
    return S_ISDIR(st.st_mode) ? afc_code::object_is_dir : afc_code::perm_denied;
  }
  *fd = file;
  return afc_code::success;
}

}  // namespace devsim

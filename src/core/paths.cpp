/*
 * Splits paths into components and joins them again, so repeated and trailing slashes vanish. Both
 * absolute forms start from the working directory when the path is relative. The lexical form then
 * works on text alone, while the canonical one walks a stack of pending components and asks the
 * file system about each name.
 */
#include "core/paths.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "core/errors.h"

namespace core {
namespace {

std::string current_directory() {
  // With a null buffer and size 0, glibc allocates the result to fit; the caller frees it.
  std::unique_ptr<char, void (*)(void*)> cwd(::getcwd(nullptr, 0), std::free);
  if (!cwd) throw os_error("Cannot read the working directory", errno);
  return cwd.get();
}

std::string join_components(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out;
}

// A missing path, a non-link and a failed read all give nullopt, so the caller keeps the name as
// it stands.
std::optional<std::string> read_link(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::string target(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long target silently and adds no terminator. Only a count below the buffer's
    // size proves that the target is whole; otherwise the buffer is doubled and the link read
    // again.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::vector<std::string> path_components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // "a//b/" gives "a" and "b": empty stretches are skipped, and an end at the path's size moves
  // start past it, which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::optional<std::vector<std::string>> components_below(const std::string& root, const std::string& path) {
  const std::vector<std::string> r = path_components(root);
  std::vector<std::string> p = path_components(path);
  // Whole components are compared, so "/a/bc" is not below "/a/b". The size test comes first to
  // keep std::equal inside p.
  if (p.size() < r.size() || !std::equal(r.begin(), r.end(), p.begin())) return std::nullopt;
  p.erase(p.begin(), p.begin() + std::ptrdiff_t(r.size()));
  return p;
}

std::string join_path(const std::string& head, const std::string& tail) {
  if (!tail.empty() && tail[0] == '/') return tail;
  if (head.empty() || head.back() == '/') return head + tail;
  return head + "/" + tail;
}

std::string absolute_path(const std::string& path) {
  const std::string full = (!path.empty() && path[0] == '/') ? path : join_path(current_directory(), path);
  std::vector<std::string> parts;
  for (const auto& part : path_components(full)) {
    if (part == ".") continue;
    if (part == "..") {
      // At the root, ".." has nothing to take and is dropped.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  return join_components(parts);
}

std::string canonical_path(const std::string& path) {
  const std::string full = (!path.empty() && path[0] == '/') ? path : join_path(current_directory(), path);
  // `pending` holds the components still to walk, last component first.
  std::vector<std::string> pending = path_components(full);
  // Reversed so that the next component comes off the back cheaply.
  std::reverse(pending.begin(), pending.end());
  std::string resolved = "/";
  int links_followed = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      // The links in resolved are already followed, so its textual parent is the real one.
      resolved = parent_of(resolved);
      continue;
    }
    const std::string candidate = join_path(resolved, name);
    const auto target = read_link(candidate);
    if (!target) {
      resolved = candidate;
      continue;
    }
    if (++links_followed > 40) {
      // A loop: keep the rest as written, as the kernel would refuse it anyway.
      std::string rest = candidate;
      while (!pending.empty()) {
        rest = join_path(rest, pending.back());
        pending.pop_back();
      }
      return rest;
    }
    auto target_parts = path_components(*target);
    // The target's components go on top of the rest, last one first, to be walked next. With
    // "/a/l" linking to "../b", "/a/l/c" becomes "/b/c".
    for (auto it = target_parts.rbegin(); it != target_parts.rend(); ++it) pending.push_back(*it);
    // A relative target continues from the link's own folder, which resolved still holds because
    // the link's name was never added.
    if (!target->empty() && (*target)[0] == '/') resolved.assign(1, '/');
  }
  return resolved;
}

}  // namespace core

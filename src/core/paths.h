// POSIX path arithmetic on text: joining, components, the absolute form and the canonical form of a
// path. Pure but for the working directory and, in canonical_path, the links it reads. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace core {

// The path made absolute against the working directory and lexically normalised ("." dropped, ".."
// taking the component before it), links untouched; no trailing "/". Throws core::OsError "Cannot read
// the working directory: <reason>" when a relative path meets a working directory that cannot be read.
std::string absolute_path(const std::string& path);

// The path made absolute against the working directory, with its links resolved as far as it exists:
// ".." applies to the resolved parent (as the kernel does), a link is followed whether or not its
// target exists, and a link loop (more than 40 links) leaves the rest as written; no trailing "/".
// Throws as absolute_path does.
std::string canonical_path(const std::string& path);

// The folder of an absolute, lexically normal path ("/" for the root and its entries).
std::string parent_of(const std::string& path);

// POSIX path joining: an absolute `tail` replaces `head`.
std::string join_path(const std::string& head, const std::string& tail);
// The non-empty components of a path.
std::vector<std::string> path_components(const std::string& path);
// The components of `path` after those of `root`, or nullopt when `path` does not start, component by
// component, with every component of `root`.
std::optional<std::vector<std::string>> components_below(const std::string& root, const std::string& path);

}  // namespace core

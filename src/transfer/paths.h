// Device path to local path. Paths that the phone reports are outside input: they are split, checked
// and cleaned before anything is joined, and a mapped path never leaves the destination root.
// Pure functions (except dedupe_path, which reads the file system); safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace copyloom {

// Cleans one path component into a harmless local name: each of < > : " / \ | ? * and every control
// character (U+0000 to U+001F) becomes "_", trailing dots and spaces go, and a reserved device name
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9, any case) followed by the end or "." gets a leading "_", and so
// does a name of the engine's own temporary files (is_temporary_name).
// Throws core::ValueError "The phone returned an unsafe filename." when nothing is left.
std::string safe_component(std::string_view value);

// Where the copies go: the device's folders kept under the destination, or every file directly in it.
enum class Layout { tree, flat };

// Maps a device path under "DCIM" to a local path inside dest_root: the cleaned components joined
// under the root (Layout::tree), or the cleaned last component alone (Layout::flat). "/" and "\" both
// separate components; empty components are ignored. Touches no file.
// Throws core::ValueError "Unsafe or unexpected media path: " + remote (as core::display_path shows it)
// when the path is empty, its first component is not exactly "DCIM",
// or a component is "." or ".."; or safe_component's error.
std::string compute_local_path(const std::string& dest_root, const std::string& remote, Layout layout);

// The numbered form "base (n)ext" of `path` (the extension split as os.path.splitext does). When the
// numbered last component would be longer than a file name may be (NAME_MAX bytes), its base is
// shortened at a UTF-8 code point boundary until it fits; the extension is kept unless it alone leaves
// no room for the number, and then the whole name is shortened instead. Touches no file.
std::string numbered_path(const std::string& path, int64_t number);

// `path` when nothing exists there (links not followed), else the first free numbered_path(path, n),
// n = 1, 2, ... Reserves nothing. Throws core::OsError only when the file system query itself fails.
std::string dedupe_path(const std::string& path);

}  // namespace copyloom

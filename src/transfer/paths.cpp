#include "transfer/paths.h"

#include <array>
#include <climits>
#include <cstddef>
#include <vector>

#include "core/errors.h"
#include "core/text.h"
#include "transfer/staging.h"

namespace copyloom {
namespace {

bool replaced_character(unsigned char c) {
  if (c < 0x20) return true;
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return false;
  }
}

// Reserved device names: CON, PRN, AUX, NUL, COM1-9, LPT1-9; returns the length matched at the start.
size_t reserved_prefix(std::string_view s) {
  const std::string lower = core::ascii_lower(s.substr(0, 4));
  for (std::string_view name : {"con", "prn", "aux", "nul"}) {
    if (core::starts_with(lower, name)) return 3;
  }
  if ((core::starts_with(lower, "com") || core::starts_with(lower, "lpt")) && lower.size() >= 4 &&
      lower[3] >= '1' && lower[3] <= '9') {
    return 4;
  }
  return 0;
}

std::vector<std::string> device_parts(const std::string& remote) {
  std::string normalised = remote;
  for (char& c : normalised) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string> parts;
  for (std::string& part : core::split(normalised, '/')) {
    if (!part.empty()) parts.push_back(std::move(part));
  }
  return parts;
}

// Joins cleaned components under the root with one separator each.
std::string join_under(const std::string& root, const std::vector<std::string>& parts) {
  std::string out = root;
  for (const std::string& part : parts) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  return out;
}

}  // namespace

std::string safe_component(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (replaced_character(static_cast<unsigned char>(c))) c = '_';
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty()) throw core::ValueError("The phone returned an unsafe filename.");
  const size_t reserved = reserved_prefix(out);
  if (reserved > 0 && (out.size() == reserved || out[reserved] == '.')) out.insert(0, "_");
  // A copy under a temporary name would be taken for a killed run's leftover and removed.
  if (is_temporary_name(out)) out.insert(0, "_");
  return out;
}

std::string compute_local_path(const std::string& dest_root, const std::string& remote, Layout layout) {
  const std::vector<std::string> parts = device_parts(remote);
  bool refused = parts.empty() || parts.front() != "DCIM";
  for (const std::string& part : parts) refused = refused || part == "." || part == "..";
  if (refused) {
    throw core::ValueError("Unsafe or unexpected media path: " + core::display_path(remote));
  }

  std::vector<std::string> cleaned;
  cleaned.reserve(parts.size());
  for (const std::string& part : parts) cleaned.push_back(safe_component(part));
  // A cleaned component holds no separator and never ends with "." (so is never "." or ".."), so the
  // joined path stays under dest_root component by component.
  if (layout == Layout::flat) return join_under(dest_root, {cleaned.back()});
  return join_under(dest_root, cleaned);
}

std::string numbered_path(const std::string& path, int64_t number) {
  const size_t slash = path.rfind('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  auto [base, ext] = core::splitext(path);
  const std::string number_part = " (" + std::to_string(number) + ")";
  if (ext.size() + number_part.size() > NAME_MAX) {
    base += ext;
    ext.clear();
  }
  const size_t room = NAME_MAX - number_part.size() - ext.size();
  if (base.size() - name_start > room) {
    // Never cut inside a code point: step back over at most three continuation bytes.
    size_t cut = name_start + room;
    for (int back = 0; back < 3 && cut > name_start && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80; ++back)
      --cut;
    base.resize(cut);
  }
  return base + number_part + ext;
}

std::string dedupe_path(const std::string& path) {
  std::string candidate = path;
  for (int64_t n = 1; lexists(candidate); ++n) candidate = numbered_path(path, n);
  return candidate;
}

}  // namespace copyloom

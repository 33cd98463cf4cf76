/*
 * Checks the window's options one after another and builds the settings of a run from them,
 * throwing at the first one that cannot be used. The path rules are a parameter, so Windows and
 * POSIX paths can both be judged on either system, by text alone and without looking at the disk.
 */
#include "window/transfer_settings.h"

#include <cctype>

#include "core/errors.h"
#include "core/text.h"

namespace gui {

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool windows_absolute(std::string_view p) {
  // "C:\Photos" passes and "C:Photos" does not, because its third character is no separator. The
  // cast matters: isalpha is undefined for negative char values.
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') return is_sep(p[2]);
  // A share: two separators, a server name, a separator, a share name, then the root.
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    std::string_view rest = p.substr(2);
    // For "\\server\share\Photos" the server ends at 6 and the share at 5. "\\server\share" alone
    // is refused: no separator follows the share name.
    const auto server_end = rest.find_first_of("\\/");
    if (server_end == 0 || server_end == std::string_view::npos) return false;
    std::string_view share = rest.substr(server_end + 1);
    const auto share_end = share.find_first_of("\\/");
    return share_end != 0 && share_end != std::string_view::npos;
  }
  return false;
}

}  // namespace

bool is_absolute_destination(std::string_view text, PathRules rules) {
  if (rules == PathRules::windows) return windows_absolute(text);
  return !text.empty() && text[0] == '/';
}

std::string absolute_destination_message(PathRules rules) {
  if (rules == PathRules::windows) return "Choose an absolute destination, such as C:\\Users\\you\\Pictures.";
  return "Choose an absolute destination, such as /home/you/Pictures.";
}

core::TransferSettings settings_snapshot(const SettingsInputs& in, PathRules rules) {
  const std::string dest = core::strip(in.dest);
  if (dest.empty()) throw core::ValueError("Choose a folder to save your files.");
  if (!is_absolute_destination(dest, rules)) throw core::ValueError(absolute_destination_message(rules));

  const std::optional<long long> n = core::parse_whole_number(in.workers);
  if (!n) throw core::ValueError("Connections must be a whole number, not \"" + std::string(in.workers) + "\".");
  // Keeps the narrowing to int further down lossless.
  if (*n < 1 || *n > 8) throw core::ValueError("Choose between 1 and 8 connections.");

  std::string device_id = in.device.UDID;
  if (device_id.empty()) device_id = in.device.UniqueDeviceID.value_or("");
  if (device_id.empty()) throw core::ValueError("Scan your device again so we can identify it safely.");

  core::TransferSettings s;
  s.dest_root = dest;
  s.num_workers = static_cast<int>(*n);
  s.flatten = in.flatten;
  s.convert_heic = in.convert_heic;
  s.keep_heic_original = true;
  s.device_id = device_id;
  // A device that names no connection type is taken as USB.
  s.connection_type = in.device.ConnectionType.empty() ? "USB" : in.device.ConnectionType;
  s.report = in.report;
  return s;
}

}  // namespace gui

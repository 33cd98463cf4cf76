// Where the program's pictures are found.
#include <system_error>

#include "window/services/ambersheen.h"

namespace ambersheen {

// Looks beside the program first, then in the installed layout: /usr/bin/app leads to
// /usr/share/varnelo. The error_code overloads make an unreadable folder count as absent instead
// of throwing.
std::filesystem::path resource_root_for(const std::filesystem::path& program) {
  const std::filesystem::path folder = program.parent_path();
  std::error_code ec;
  if (std::filesystem::is_directory(folder / "ui_assets", ec)) return folder;
  const std::filesystem::path installed = folder.parent_path() / "share" / "varnelo";
  if (std::filesystem::is_directory(installed / "ui_assets", ec)) return installed;
  return folder;
}

std::filesystem::path resource_root() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without the link the working directory is returned unchecked.
  if (ec) return std::filesystem::current_path(ec);
  return resource_root_for(program);
}

}  // namespace ambersheen

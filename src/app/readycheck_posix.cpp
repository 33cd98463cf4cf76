// The Linux probes of the pre-flight check.
#ifndef _WIN32

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "app/readycheck.h"
#include "device/phone_service.h"

namespace readycheck {
namespace {

// Where the daemon is installed: the PATH, then the system folders that a user's PATH often lacks.
std::vector<std::filesystem::path> program_folders() {
  std::vector<std::filesystem::path> folders;
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::string rest = path;
    // With "/a::/b" (size 6) the loop adds /a, skips the empty entry at 3, and adds /b, where
    // min() turns find's npos into 6; start becomes 7 and the loop ends.
    for (size_t start = 0; start <= rest.size();) {
      const size_t end = std::min(rest.find(':', start), rest.size());
      if (end > start) folders.emplace_back(rest.substr(start, end - start));
      start = end + 1;
    }
  }
  for (const char* folder : {"/usr/sbin", "/sbin", "/usr/local/sbin", "/usr/bin", "/bin"}) folders.emplace_back(folder);
  return folders;
}

}  // namespace

bool executable_in(const std::string& name, const std::vector<std::filesystem::path>& folders) {
  for (const std::filesystem::path& folder : folders) {
    const std::string candidate = (folder / name).string();
    struct stat info {};
    // A folder also passes X_OK when it can be searched, so the regular-file test is needed.
    // stat() follows links, so a link to a program counts.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return true;
  }
  return false;
}

ServiceProbe system_probe() {
  ServiceProbe probe;
  probe.service_answers = [] {
    using State = wirehand::PhoneServiceFinding::State;
    const State state = wirehand::find_phone_service().state;
    // An address that was not probed counts as answering, so a false result means the probe found
    // the service absent or not answering.
    return state == State::answers || state == State::not_probed;
  };
  probe.service_installed = [] { return executable_in("usbmuxd", program_folders()); };
  return probe;
}

}  // namespace readycheck

#endif  // !_WIN32

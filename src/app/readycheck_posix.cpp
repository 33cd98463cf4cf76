// The Linux probes of the pre-flight check.
#ifndef _WIN32

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/readycheck.h"

namespace readycheck {
namespace {

constexpr const char* kDefaultSocket = "/var/run/usbmuxd";
constexpr const char* kUnixPrefix = "UNIX:";

// Where the daemon is installed: the PATH, then the system folders that a user's PATH often lacks.
std::vector<std::filesystem::path> program_folders() {
  std::vector<std::filesystem::path> folders;
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::string rest = path;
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

std::optional<std::filesystem::path> usbmuxd_socket_path(const char* socket_address_variable) {
  if (socket_address_variable == nullptr || *socket_address_variable == '\0') return std::filesystem::path(kDefaultSocket);
  const std::string value = socket_address_variable;
  if (value.rfind(kUnixPrefix, 0) != 0) return std::nullopt;
  return std::filesystem::path(value.substr(std::strlen(kUnixPrefix)));
}

bool unix_socket_answers(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.empty() || text.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A full backlog (EAGAIN) still means a listener.
  const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ||
                       errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return answers;
}

bool executable_in(const std::string& name, const std::vector<std::filesystem::path>& folders) {
  for (const std::filesystem::path& folder : folders) {
    const std::string candidate = (folder / name).string();
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return true;
  }
  return false;
}

ServiceProbe system_probe() {
  ServiceProbe probe;
  probe.service_answers = [] {
    const std::optional<std::filesystem::path> socket = usbmuxd_socket_path(std::getenv("USBMUXD_SOCKET_ADDRESS"));
    return !socket || unix_socket_answers(*socket);
  };
  probe.service_installed = [] { return executable_in("usbmuxd", program_folders()); };
  return probe;
}

}  // namespace readycheck

#endif  // !_WIN32

/*
 * Finds out whether a usbmux daemon can be reached and reports it as a finding.
 * phone_service_failure first matches an error against the text of a listing that met no service;
 * on a match, find_phone_service reads the environment, usbmuxd_socket_path picks the path, and
 * probe_unix_socket tests it with stat and then connect. No finding is kept between calls, so each
 * describes the moment it was made. On Windows the probing is compiled out.
 */
#include "device/phone_service.h"

#ifndef _WIN32

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/errors.h"
#include "core/posix_io.h"
#include "device/native.h"

namespace wirehand {
namespace {

constexpr const char* kDefaultSocket = "/var/run/usbmuxd";
constexpr const char* kUnixPrefix = "UNIX:";
constexpr const char* kAddressVariable = "USBMUXD_SOCKET_ADDRESS";

bool is_phone_service_unreachable_error(const std::exception& error) {
  // The child's text is all that crosses the channel, so the whole text is compared, not a part of it.
  // Never destroyed: the presence monitor's query thread may still ask while the program exits.
  static const std::string* const text = new std::string(library_failure_text(kDiscoveryOperation, kNoDeviceService));
  const auto* device_error = dynamic_cast<const core::NativeDeviceError*>(&error);
  return device_error != nullptr && device_error->message() == *text;
}

}  // namespace

std::optional<std::filesystem::path> usbmuxd_socket_path(const char* socket_address_variable) {
  if (socket_address_variable == nullptr || *socket_address_variable == '\0') return std::filesystem::path(kDefaultSocket);
  const std::string value = socket_address_variable;
  // "UNIX:/run/mux" gives "/run/mux", while "host:1234" lacks the prefix and gives nullopt. The
  // match is case-sensitive.
  if (value.rfind(kUnixPrefix, 0) != 0) return std::nullopt;
  return std::filesystem::path(value.substr(std::strlen(kUnixPrefix)));
}

PhoneServiceFinding probe_unix_socket(const std::filesystem::path& path) {
  using State = PhoneServiceFinding::State;
  PhoneServiceFinding finding{State::not_answering, path.string(), ""};
  // libusbmuxd follows a link, as stat does.
  struct stat info {};
  // A missing path component, or one that is not a directory, means absent. Other failures, such
  // as a denied search permission, keep the initial not_answering and add the reason.
  if (::stat(finding.address.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) finding.state = State::absent;
    else finding.reason = core::errno_text(errno);
    return finding;
  }
  if (!S_ISSOCK(info.st_mode)) {
    finding.reason = "not a socket";
    return finding;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit too: with Linux's 108-byte sun_path, 107 characters pass and 108
  // are refused rather than cut short.
  if (finding.address.size() >= sizeof(address.sun_path)) {
    finding.reason = core::errno_text(ENAMETOOLONG);
    return finding;
  }
  std::memcpy(address.sun_path, finding.address.c_str(), finding.address.size() + 1);
  // Without SOCK_NONBLOCK, connect would wait for room when the listener's backlog is full.
  const core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    finding.reason = core::errno_text(errno);
    return finding;
  }
  // A full backlog (EAGAIN) still means a listener.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 || errno == EAGAIN ||
      errno == EINPROGRESS)
    finding.state = State::answers;
  else
    finding.reason = core::errno_text(errno);
  return finding;
}

PhoneServiceFinding find_phone_service(const char* socket_address_variable) {
  if (const std::optional<std::filesystem::path> path = usbmuxd_socket_path(socket_address_variable))
    return probe_unix_socket(*path);
  // Null cannot arrive here: null and empty both yield the default path above.
  return {PhoneServiceFinding::State::not_probed, socket_address_variable, ""};
}

PhoneServiceFinding find_phone_service() { return find_phone_service(std::getenv(kAddressVariable)); }

std::optional<PhoneServiceFinding> phone_service_failure(const std::exception& error) {
  if (!is_phone_service_unreachable_error(error)) return std::nullopt;
  return find_phone_service();
}

}  // namespace wirehand

#else

namespace wirehand {

std::optional<PhoneServiceFinding> phone_service_failure(const std::exception&) { return std::nullopt; }

}  // namespace wirehand

#endif

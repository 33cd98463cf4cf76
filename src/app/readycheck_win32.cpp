// The Windows probes of the pre-flight check: Apple's device service, which carries the usbmux
// protocol on the local TCP port 27015.
#ifdef _WIN32

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "app/readycheck.h"

namespace readycheck {
namespace {

constexpr const wchar_t* kServiceName = L"Apple Mobile Device Service";
constexpr unsigned short kServicePort = 27015;

bool local_port_answers(unsigned short port) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  bool answers = false;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s != INVALID_SOCKET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Windows retries a refused connect for about two seconds: connect without blocking and give the
    // service a quarter of a second to accept.
    u_long non_blocking = 1;
    ioctlsocket(s, FIONBIO, &non_blocking);
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      answers = true;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
      fd_set writable;
      FD_ZERO(&writable);
      FD_SET(s, &writable);
      timeval limit{0, 250'000};
      answers = select(0, nullptr, &writable, nullptr, &limit) == 1;
    }
    closesocket(s);
  }
  WSACleanup();
  return answers;
}

bool service_exists(const wchar_t* name) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return false;
  SC_HANDLE service = OpenServiceW(manager, name, SERVICE_QUERY_STATUS);
  const bool exists = service != nullptr;
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return exists;
}

}  // namespace

ServiceProbe system_probe() {
  ServiceProbe probe;
  probe.service_answers = [] { return local_port_answers(kServicePort); };
  probe.service_installed = [] { return service_exists(kServiceName); };
  return probe;
}

}  // namespace readycheck

#endif  // _WIN32

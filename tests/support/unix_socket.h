// Test helper: a Unix socket bound at a path, to put what a daemon leaves at its address there.
//
//   test_support::BoundSocket socket(path);   // connects are refused: bound, nobody listening
//   socket.listen();                          // connects are accepted (into the backlog)
//   socket.close();                           // the file stays behind, as a daemon that died leaves it
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace test_support {

class BoundSocket {
 public:
  explicit BoundSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof(address.sun_path)) fail("socket " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) fail("bind " + path);
  }
  ~BoundSocket() { close(); }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

  void listen() {
    if (::listen(fd_, 4) != 0) fail("listen");
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    const std::string reason = std::strerror(errno);
    close();
    throw std::runtime_error(what + ": " + reason);
  }

  int fd_;
};

}  // namespace test_support

// Shared fixtures of the pipeline tests: a scoped temporary folder, whole-file reads and writes, an
// AFC service of the in-memory phone, and a child process that holds files open like a live writer.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "../support/scratch.h"
#include "core/device_api.h"
#include "fakes/fake_phone.h"
#include "transfer/staging.h"

namespace pipeline_test {

using ScratchDir = test_support::ScratchDir;
using test_support::read_file;
using test_support::write_file;

// An AFC service on a new connection to the phone's default device.
inline std::shared_ptr<core::AfcConnection> open_afc(const core::Cradlebay& bay) {
  core::ConnectArgs args;
  args.serial = args.identifier = "FAKE-0001";
  return bay.AfcService(bay.create_using_usbmux(args));
}

// A child process that runs `body` (which opens what the child is to hold and returns true when it
// could) and then holds it, as a live writer of another process would, until kill() or the end of the
// object, which kill it with SIGKILL: what it held is then left as a killed run leaves it.
class LiveChild {
 public:
  explicit LiveChild(const std::function<bool()>& body) {
    int ready[2];
    int hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(hold, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      bool ok = false;
      try {
        ok = body();
      } catch (...) {
      }
      const char byte = ok ? '1' : '0';
      (void)!::write(ready[1], &byte, 1);
      // Holds until killed, or until this test process is gone (the pipe's end).
      char ignored;
      while (::read(hold[0], &ignored, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char byte = 0;
    ssize_t n;
    do {
      n = ::read(ready[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    started_ = n == 1 && byte == '1';
  }
  ~LiveChild() { kill(); }
  LiveChild(const LiveChild&) = delete;
  LiveChild& operator=(const LiveChild&) = delete;

  // True when the body succeeded and the child holds what it opened.
  bool started() const { return started_; }
  // Kills the child with SIGKILL and waits for it.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(hold_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool started_ = false;
};

// A new temporary made by a child process in `folder`; returns its path. The child holds it until
// `child` is killed, which leaves it as a killed run does.
inline std::string temporary_of_child(const std::string& folder, const std::string& tag,
                                      std::unique_ptr<LiveChild>& child) {
  int names[2];
  if (::pipe2(names, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  child = std::make_unique<LiveChild>([&] {
    auto* held = new copyloom::StagingFile(folder, tag);  // never ended: the child is killed with it open
    held->write("partial bytes");
    const std::string& path = held->path();
    return ::write(names[1], path.data(), path.size()) == static_cast<ssize_t>(path.size());
  });
  ::close(names[1]);
  std::string path(4096, '\0');
  const ssize_t n = ::read(names[0], path.data(), path.size());
  ::close(names[0]);
  if (!child->started() || n <= 0) throw std::runtime_error("the child could not create a temporary in " + folder);
  path.resize(static_cast<size_t>(n));
  return path;
}

// A temporary left by a writer that was killed.
inline std::string abandoned_temporary(const std::string& folder, const std::string& tag = "") {
  std::unique_ptr<LiveChild> child;
  const std::string path = temporary_of_child(folder, tag, child);
  child->kill();
  return path;
}

}  // namespace pipeline_test

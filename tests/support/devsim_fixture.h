// Test helper: runs the simulated phone (tools/devsim) as a child process for one test.
//
//   test_support::ScratchDir dir;                     // a fresh folder under the temporary folder
//   devsim_test::write_file(dir / "100APPLE/IMG_0001.JPG", "bytes");
//   devsim_test::SimulatedPhone phone(dir.path(), R"({"devices":[{"name":"Ada"}]})");
//   // libimobiledevice in this process (and in children started from now on) now finds the phone.
//
// The phone listens on a socket in its own temporary folder and points USBMUXD_SOCKET_ADDRESS at
// it; the destructor stops the child (it also stops by itself when this process dies, as its
// control pipe closes), removes the folder and restores the variable. Not thread-safe: create and
// control one phone from one thread. Failures throw std::runtime_error.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "scratch.h"

namespace devsim_test {

// The UDID of the first device when the configuration names none.
inline constexpr const char* kDefaultUdid = "00008110-001A2B3C4D5E6F00";
// The UDID of the n-th device (0-based) when the configuration names none.
std::string default_udid(int index);

// Writes a file, making its parent folders; throws on failure.
void write_file(const std::filesystem::path& path, std::string_view contents);

class SimulatedPhone {
 public:
  // dcim: the host folder served as /DCIM. config_json: the configuration (tools/devsim/README.md),
  // empty for one default device. extra_args: more options for varnelo-devsim. Returns once the
  // phone listens; throws when it fails to start within 60 s.
  explicit SimulatedPhone(const std::filesystem::path& dcim, const std::string& config_json = "",
                          const std::vector<std::string>& extra_args = {});
  ~SimulatedPhone();
  SimulatedPhone(const SimulatedPhone&) = delete;
  SimulatedPhone& operator=(const SimulatedPhone&) = delete;

  // "UNIX:<socket path>", the value of USBMUXD_SOCKET_ADDRESS.
  const std::string& address() const { return address_; }
  const std::filesystem::path& socket_path() const { return socket_path_; }
  pid_t pid() const { return pid_; }

  // Sends one control line and returns the reply ("OK", "OK <text>" or "ERR <reason>").
  std::string command(const std::string& line);
  // Detaches / attaches a device ("all" for every device); throws unless the phone agrees.
  void detach(const std::string& udid = "all");
  void attach(const std::string& udid = "all");
  // The Label of the latest lockdown request the device received.
  std::string last_label(const std::string& udid = kDefaultUdid);
  // How many AFC requests of the device a "stall" fault holds unanswered right now.
  int stalled_requests(const std::string& udid = kDefaultUdid);
  // Waits until a "stall" fault holds at least `n` requests of the device; false after `seconds`.
  bool wait_until_stalled(int n = 1, double seconds = 60, const std::string& udid = kDefaultUdid);
  // Whether every held request has been let go within `seconds` (the phone counts a request it lets go
  // of once its serving thread has woken, a little after the client saw the answer or the end).
  bool wait_until_none_stalled(double seconds = 60, const std::string& udid = kDefaultUdid);
  // Waits until at least `n` device listings were answered without the device since its last detach
  // (clients that looked for it in vain); false after `seconds`.
  bool wait_until_unlisted(int n = 1, double seconds = 60, const std::string& udid = kDefaultUdid);
  // Answers every request a "stall" fault holds, and its stall faults fire no more ("all" for every
  // device); throws unless the phone agrees.
  void release(const std::string& udid = "all");

  // Sends SIGTERM and waits; returns the wait status. The destructor then has nothing to do.
  int stop();

 private:
  std::string read_line(int timeout_ms);

  test_support::ScratchDir dir_{"vds"};  // a short name: the socket's path must fit a Unix socket address
  std::filesystem::path socket_path_;
  std::string address_;
  pid_t pid_ = -1;
  int control_fd_ = -1;  // the phone's stdin
  int output_fd_ = -1;   // the phone's stdout
  std::string buffered_;
  bool had_previous_address_ = false;
  std::string previous_address_;
};

}  // namespace devsim_test

/*
 * Runs the phone simulator as a child process and controls it over two pipes: commands go to its
 * stdin as lines, and replies come back as lines on its stdout. The constructor waits for the
 * READY line before it points USBMUXD_SOCKET_ADDRESS at the child's socket; the destructor stops
 * the child and then puts the variable back. The control methods all go through command(), which
 * pairs one written line with one reply, so the two streams must stay in step. The waiting methods
 * repeat such a command until its count fits or time runs out.
 */
#include "devsim_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace devsim_test {
namespace {

constexpr char kAddressVariable[] = "USBMUXD_SOCKET_ADDRESS";

// Takes the reason from errno, so it must be called while errno still belongs to the failed call.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

std::string default_udid(int index) {
  char text[32];
  // The index is added to a fixed number printed as 16 hex digits: 0 gives an ending of 6F00, 1
  // gives 6F01.
  std::snprintf(text, sizeof text, "00008110-%016llX", 0x001A2B3C4D5E6F00ULL + static_cast<unsigned>(index));
  return text;
}

void write_file(const std::filesystem::path& path, std::string_view contents) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  out.close();
  // Checked after close(), because buffered bytes may only be written then and a full disk would
  // show up no earlier.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

SimulatedPhone::SimulatedPhone(const std::filesystem::path& dcim, const std::string& config_json,
                               const std::vector<std::string>& extra_args) {
  socket_path_ = dir_ / "s";
  std::vector<std::string> args = {VARNELO_DEVSIM_BINARY, "--socket", socket_path_.string(), "--dcim",
                                   dcim.string(), "--control-stdin"};
  if (!config_json.empty()) {
    const std::filesystem::path config = dir_ / "config.json";
    write_file(config, config_json);
    args.insert(args.end(), {"--config", config.string()});
  }
  args.insert(args.end(), extra_args.begin(), extra_args.end());

  int in[2], out[2];
  // Close-on-exec leaves the child just the copies made on descriptors 0 and 1. If it also
  // inherited the write end of its own stdin, it would never see that pipe close when this process
  // dies.
  if (pipe2(in, O_CLOEXEC) != 0) fail("pipe2");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    fail("pipe2");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change until the spawn has
  // returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // If this copy stayed open, the child's exit would not end the output, and read_line would sit
  // out its whole timeout.
  close(out[1]);
  control_fd_ = in[1];
  output_fd_ = out[0];
  // No destructor runs for an object whose constructor throws, so the pipes are closed by hand
  // here and below. posix_spawn returns its error code, which goes into errno last so that the
  // closes cannot overwrite it.
  if (rc != 0) {
    pid_ = -1;
    close(control_fd_);
    close(output_fd_);
    errno = rc;
    fail(std::string("cannot start ") + VARNELO_DEVSIM_BINARY);
  }
  // An empty line means that the child ended or stayed silent for 60 seconds. The environment has
  // not been touched yet, so a failed start has nothing to restore.
  std::string ready = read_line(60000);
  address_ = "UNIX:" + socket_path_.string();
  if (ready != "READY " + address_) {
    stop();
    close(control_fd_);
    close(output_fd_);
    throw std::runtime_error("varnelo-devsim did not start (got \"" + ready + "\")");
  }
  if (const char* previous = std::getenv(kAddressVariable)) {
    // The flag tells a variable that was unset from one that was set to an empty string.
    had_previous_address_ = true;
    previous_address_ = previous;
  }
  setenv(kAddressVariable, address_.c_str(), 1);
}

SimulatedPhone::~SimulatedPhone() {
  stop();
  close(control_fd_);
  close(output_fd_);
  if (had_previous_address_) setenv(kAddressVariable, previous_address_.c_str(), 1);
  else unsetenv(kAddressVariable);
}

int SimulatedPhone::stop() {
  // Makes a second call harmless; kill() with 0 or -1 would signal a whole group of processes.
  if (pid_ <= 0) return 0;
  kill(pid_, SIGTERM);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    pid_t done = waitpid(pid_, &status, WNOHANG);
    // A result of 0 means the child still runs. An error other than an interruption also ends the
    // loop, as there is then nothing to wait for.
    if (done == pid_ || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      // After five seconds the child is killed outright, so the blocking wait that follows is
      // short.
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  return status;
}

std::string SimulatedPhone::read_line(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // One read may bring more than a line: from "OK\nOK 3\n" this returns "OK" and keeps "OK 3\n"
    // for the next call.
    if (auto eol = buffered_.find('\n'); eol != std::string::npos) {
      std::string line = buffered_.substr(0, eol);
      buffered_.erase(0, eol + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    struct pollfd pfd {output_fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[512];
    ssize_t n = read(output_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

std::string SimulatedPhone::command(const std::string& line) {
  std::string text = line + "\n";
  if (write(control_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) fail("control write");
  return read_line(60000);
}

void SimulatedPhone::detach(const std::string& udid) {
  if (auto reply = command("detach " + udid); reply != "OK") throw std::runtime_error("detach: " + reply);
}

void SimulatedPhone::attach(const std::string& udid) {
  if (auto reply = command("attach " + udid); reply != "OK") throw std::runtime_error("attach: " + reply);
}

std::string SimulatedPhone::last_label(const std::string& udid) {
  std::string reply = command("label " + udid);
  if (reply.rfind("OK", 0) != 0) throw std::runtime_error("label: " + reply);
  // "OK Ada" gives "Ada"; a bare "OK" gives an empty label.
  return reply.size() > 3 ? reply.substr(3) : "";
}

int SimulatedPhone::stalled_requests(const std::string& udid) {
  const std::string reply = command("stalled " + udid);
  if (reply.rfind("OK ", 0) != 0) throw std::runtime_error("stalled: " + reply);
  return std::stoi(reply.substr(3));
}

namespace {

// Tests the condition before the clock, so it is tried at least once even with zero seconds. The
// deadline is only looked at between tries, so a slow reply can stretch the wait, and an exception
// from the condition ends it.
template <class Condition>
bool wait_until(double seconds, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

bool SimulatedPhone::wait_until_stalled(int n, double seconds, const std::string& udid) {
  return wait_until(seconds, [&] { return stalled_requests(udid) >= n; });
}

bool SimulatedPhone::wait_until_none_stalled(double seconds, const std::string& udid) {
  return wait_until(seconds, [&] { return stalled_requests(udid) == 0; });
}

bool SimulatedPhone::wait_until_unlisted(int n, double seconds, const std::string& udid) {
  return wait_until(seconds, [&] {
    const std::string reply = command("unlisted " + udid);
    // An error reply ends the wait at once instead of being retried until the deadline.
    if (reply.rfind("OK ", 0) != 0) throw std::runtime_error("unlisted: " + reply);
    return std::stoi(reply.substr(3)) >= n;
  });
}

void SimulatedPhone::release(const std::string& udid) {
  if (auto reply = command("release " + udid); reply != "OK") throw std::runtime_error("release: " + reply);
}

}  // namespace devsim_test

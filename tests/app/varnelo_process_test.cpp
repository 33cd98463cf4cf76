// The program as a process: its command line, its log folder and the smoke test's device check against
// the simulated phone and with no phone service at all.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/scratch.h"
#include "devsim_fixture.h"
#include "log_records.h"

extern char** environ;

namespace {

struct Finished {
  int code = -1;  // -1: did not exit normally
  std::string out, err;
};

// A started varnelo with its standard output and error in files.
class VarneloChild {
 public:
  // Starts varnelo with `args` and the test's environment changed by `env` (an empty value unsets).
  VarneloChild(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const size_t eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
      if (value.empty())
        vars.erase(name);
      else
        vars[name] = value;
    }
    std::vector<std::string> env_texts, arg_texts{VARNELO_BINARY};
    for (const auto& [name, value] : vars) env_texts.push_back(name + "=" + value);
    arg_texts.insert(arg_texts.end(), args.begin(), args.end());
    std::vector<char*> envp, argv;
    for (std::string& t : env_texts) envp.push_back(t.data());
    for (std::string& t : arg_texts) argv.push_back(t.data());
    envp.push_back(nullptr);
    argv.push_back(nullptr);

    const std::string out = dir_ / "out", err = dir_ / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&pid_, VARNELO_BINARY, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
  }
  ~VarneloChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  pid_t pid() const { return pid_; }
  bool running() const {
    siginfo_t info{};
    return pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }
  // Waits for the end; the exit code, or -1 when the process did not exit normally.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string out() const { return test_support::read_file(dir_ / "out"); }
  std::string err() const { return test_support::read_file(dir_ / "err"); }

 private:
  test_support::ScratchDir dir_{"varnelo-proc"};
  pid_t pid_ = -1;
};

Finished run_varnelo(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  VarneloChild child(args, env);
  Finished result;
  result.code = child.wait();
  result.out = child.out();
  result.err = child.err();
  return result;
}

std::vector<std::string> log_records(const std::filesystem::path& state) {
  return startup_test::log_records(
      test_support::read_file((state / "Tessalune" / "logs" / "Tessalune.log").string()));
}

// An Xvfb server of the test's own, on the first free display.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::string fd_text = std::to_string(fds[1]);
    std::vector<std::string> args{"Xvfb", "-displayfd", fd_text, "-screen", "0", "800x600x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);  // keeps the write end open in Xvfb
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("Xvfb could not start");
    }
    // Xvfb writes its display number once it accepts connections.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && ::poll(&p, 1, 30'000) == 1) {
      char buf[16];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) throw std::runtime_error("Xvfb did not report its display");
    name_ = ":" + number.substr(0, number.find('\n'));
  }
  ~VirtualDisplay() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& name() const { return name_; }

  // Waits up to `seconds` for a top-level window with this title.
  bool wait_for_window(const std::string& title, double seconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    do {
      std::string tree;
      if (FILE* f = ::popen(("xwininfo -root -tree -display " + name_ + " 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) tree.append(buf, n);
        ::pclose(f);
      }
      if (tree.find("\"" + title + "\"") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

class VarneloProcess : public ::testing::Test {
 protected:
  test_support::ScratchDir state{"varnelo-state"};
  // No display: the window and the toolkit's boxes cannot appear, whatever the test machine has.
  std::map<std::string, std::string> env{{"XDG_STATE_HOME", state.path()}, {"DISPLAY", ""}};
};

TEST_F(VarneloProcess, RejectedArgumentsExitWith2AndWriteNoLog) {
  const Finished run = run_varnelo({"--bogus"}, env);
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.err, "usage: varnelo [-h] [--smoke-test]\nvarnelo: error: unrecognized arguments: --bogus\n");
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(std::filesystem::is_empty(state.path()));
}

TEST_F(VarneloProcess, HelpExitsWith0OnStandardOutput) {
  const Finished run = run_varnelo({"--help"}, env);
  EXPECT_EQ(run.code, 0);
  EXPECT_NE(run.out.find("Copy iPhone photos and videos to your computer."), std::string::npos);
  EXPECT_NE(run.out.find("--smoke-test  Check the packaged runtime"), std::string::npos);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(std::filesystem::is_empty(state.path()));
}

// The smoke test's device and codec check through the real device child and libimobiledevice. The
// main window is not part of this build, so the test then ends at the window with 1.
void expect_device_check_passed(const std::vector<std::string>& records, const std::vector<std::string>& before) {
  ASSERT_GE(records.size(), before.size() + 3);
  EXPECT_EQ(records[0].rfind("INFO main: Varnelo starting (Varnelo ", 0), 0u) << records[0];
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(records[1 + i], before[i]);
  const std::string& verified = records[1 + before.size()];
  EXPECT_EQ(verified.rfind("INFO main: Runtime imports verified; HEIF codec: 1.", 0), 0u) << verified;
  EXPECT_EQ(records[2 + before.size()], "ERROR main: Application startup or event loop failed.");
  EXPECT_EQ(records[3 + before.size()], "RuntimeError: The main window is not available in this build.");
}

TEST_F(VarneloProcess, SmokeTestListsTheSimulatedPhone) {
  devsim_test::TempDir dcim;
  devsim_test::SimulatedPhone phone(dcim.path());
  env["USBMUXD_SOCKET_ADDRESS"] = phone.address();
  const Finished run = run_varnelo({"--smoke-test"}, env);
  EXPECT_EQ(run.code, 1) << run.err;
  expect_device_check_passed(log_records(state.path()), {});
  EXPECT_EQ(run.err, "");  // no dialog, and no fallback text either
}

TEST_F(VarneloProcess, SmokeTestWithoutAnyPhoneServiceWarnsAndGoesOn) {
  env["USBMUXD_SOCKET_ADDRESS"] = "UNIX:" + (state / "no-such-socket");
  const Finished run = run_varnelo({"--smoke-test"}, env);
  EXPECT_EQ(run.code, 1) << run.err;
  expect_device_check_passed(
      log_records(state.path()),
      {"WARNING main: No phone service is running (usbmuxd starts when an iPhone or iPad is plugged in); the "
       "device runtime loaded, but no devices were listed."});
}

TEST_F(VarneloProcess, NormalStartWithoutWindowShowsTheStartupErrorOnStandardError) {
  const Finished run = run_varnelo({}, env);
  EXPECT_EQ(run.code, 1);
  const std::string log = (std::filesystem::path(state.path()) / "Tessalune" / "logs" / "Tessalune.log").string();
  EXPECT_EQ(run.err,
            "Varnelo could not start.\n\nThe main window is not available in this build.\n\nDiagnostic log:\n" + log + "\n");
  const std::vector<std::string> records = log_records(state.path());
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[1], "ERROR main: Application startup or event loop failed.");
}

TEST_F(VarneloProcess, NormalStartShowsTheStartupErrorDialogOnTheDisplay) {
  VirtualDisplay display;
  env["DISPLAY"] = display.name();
  VarneloChild varnelo({}, env);
  // The box is modal: the program waits in it until the user dismisses it.
  EXPECT_TRUE(display.wait_for_window("Unable to start Varnelo", 60));
  EXPECT_TRUE(varnelo.running());
  EXPECT_EQ(varnelo.err(), "");
}

}  // namespace

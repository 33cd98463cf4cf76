// The program as a process: its command line, its log folder and the smoke test's device check against
// the simulated phone and with no phone service at all.
#include <fcntl.h>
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
#include "window_support.h"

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
  VarneloChild(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const std::string& program = VARNELO_BINARY) {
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
    std::vector<std::string> env_texts, arg_texts{program};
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
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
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

// The start-up lines of a passed smoke test, with `between` after the start line (the window's own
// lines, logged under "gui", are left out).
void expect_smoke_test_passed(const std::vector<std::string>& all_records, const std::vector<std::string>& between) {
  std::vector<std::string> records;
  for (const std::string& r : all_records)
    if (r.find(" gui: ") == std::string::npos) records.push_back(r);
  ASSERT_EQ(records.size(), between.size() + 4) << ::testing::PrintToString(all_records);
  EXPECT_EQ(records[0].rfind("INFO main: Varnelo starting (Varnelo ", 0), 0u) << records[0];
  for (size_t i = 0; i < between.size(); ++i) EXPECT_EQ(records[1 + i], between[i]);
  const std::string& verified = records[1 + between.size()];
  EXPECT_EQ(verified.rfind("INFO main: Runtime imports verified; HEIF codec: 1.", 0), 0u) << verified;
  EXPECT_EQ(records[2 + between.size()], "INFO main: Packaged runtime smoke test passed.");
  EXPECT_EQ(records[3 + between.size()], "INFO main: Varnelo closed.");
}

// Waits up to `seconds` for the process to end; its exit code, or -2 when it is still running.
int wait_for_exit(VarneloChild& child, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (child.running()) {
    if (std::chrono::steady_clock::now() > deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return child.wait();
}

bool wait_for_window(const std::string& display, const std::string& title, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!test_support::has_window(display, title)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST_F(VarneloProcess, SmokeTestListsTheSimulatedPhoneAndChecksTheHiddenWindow) {
  devsim_test::TempDir dcim;
  devsim_test::SimulatedPhone phone(dcim.path());
  test_support::PrivateDisplay display;
  env["DISPLAY"] = display.name();
  env["USBMUXD_SOCKET_ADDRESS"] = phone.address();
  const Finished run = run_varnelo({"--smoke-test"}, env);
  EXPECT_EQ(run.code, 0) << run.err;
  expect_smoke_test_passed(log_records(state.path()), {});
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(test_support::has_window(display.name(), "Varnelo"));
}

TEST_F(VarneloProcess, SmokeTestWithoutAnyPhoneServiceWarnsAndPasses) {
  test_support::PrivateDisplay display;
  env["DISPLAY"] = display.name();
  env["USBMUXD_SOCKET_ADDRESS"] = "UNIX:" + (state / "no-such-socket");
  const Finished run = run_varnelo({"--smoke-test"}, env);
  EXPECT_EQ(run.code, 0) << run.err;
  expect_smoke_test_passed(
      log_records(state.path()),
      {"WARNING main: No phone service is running (usbmuxd starts when an iPhone or iPad is plugged in); the "
       "device runtime loaded, but no devices were listed."});
}

TEST_F(VarneloProcess, NormalStartWithoutADisplayShowsTheStartupErrorOnStandardError) {
  const Finished run = run_varnelo({}, env);
  EXPECT_EQ(run.code, 1);
  const std::string log = (std::filesystem::path(state.path()) / "Tessalune" / "logs" / "Tessalune.log").string();
  EXPECT_EQ(run.err, "Varnelo could not start.\n\nno display name and no $DISPLAY environment variable\n\nDiagnostic log:\n" + log + "\n");
  const std::vector<std::string> records = log_records(state.path());
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[1], "ERROR main: Application startup or event loop failed.");
}

TEST_F(VarneloProcess, TheWindowOpensAndTheCloseRequestEndsTheProgram) {
  test_support::PrivateDisplay display;
  env["DISPLAY"] = display.name();
  env["USBMUXD_SOCKET_ADDRESS"] = "UNIX:" + (state / "no-such-socket");
  VarneloChild varnelo({}, env);
  ASSERT_TRUE(wait_for_window(display.name(), "Varnelo", 60)) << varnelo.err();
  // The pre-flight check runs 500 ms after the window; the close request may come before or after.
  ASSERT_GE(test_support::request_close(display.name(), "Varnelo"), 1);
  EXPECT_EQ(wait_for_exit(varnelo, 60), 0);
  const std::vector<std::string> records = log_records(state.path());
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), "INFO main: Varnelo closed.");
}

TEST_F(VarneloProcess, AWindowThatCannotBeBuiltShowsTheStartupErrorDialog) {
  // A copy of the program with no ui_assets beside it or in ../share: the window cannot find its
  // pictures, so start-up fails on a working display and shows its box.
  test_support::ScratchDir bin{"varnelo-bare"};
  const std::filesystem::path copy = std::filesystem::path(bin.path()) / "varnelo";
  std::filesystem::copy_file(VARNELO_BINARY, copy);
  test_support::PrivateDisplay display;
  env["DISPLAY"] = display.name();
  VarneloChild varnelo({}, env, copy.string());
  // The box is modal: the program waits in it until the user dismisses it.
  EXPECT_TRUE(wait_for_window(display.name(), "Unable to start Varnelo", 60)) << varnelo.err();
  EXPECT_TRUE(varnelo.running());
  EXPECT_EQ(varnelo.err(), "");
}

}  // namespace

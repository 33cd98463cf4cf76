// The program `varnelo` as a child process of a test: started with its own environment, its standard
// output and error kept in files, waited for with a deadline.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/scratch.h"
#include "log_records.h"
#include "window_support.h"

extern char** environ;

namespace varnelo_test {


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

inline Finished run_varnelo(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  VarneloChild child(args, env);
  Finished result;
  result.code = child.wait();
  result.out = child.out();
  result.err = child.err();
  return result;
}

// The records of the program's log under the state folder `state`.
inline std::vector<std::string> log_records(const std::filesystem::path& state) {
  return startup_test::log_records(
      test_support::read_file((state / "Tessalune" / "logs" / "Tessalune.log").string()));
}

// Waits up to `seconds` for the process to end; its exit code, or -2 when it is still running.
inline int wait_for_exit(VarneloChild& child, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (child.running()) {
    if (std::chrono::steady_clock::now() > deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return child.wait();
}

// Waits up to `seconds` for a window titled `title` on `display`.
inline bool wait_for_window(const std::string& display, const std::string& title, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!test_support::has_window(display, title)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace varnelo_test

// Helpers for the diagnostics tests: file reads and writes and a forked child with its own process state
// (their scratch folders are test_support::ScratchDir).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "../support/scratch.h"

namespace diagnostics_test {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

struct ChildResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string stderr_text;
};

// Runs body in a forked child (setup_logging and the hooks are once per process) with standard error
// captured; the child ends with body's return value.
inline ChildResult run_child(const std::function<int()>& body) {
  char tmpl[] = "/tmp/diagtest-stderr-XXXXXX";
  const int err_fd = ::mkstemp(tmpl);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err_fd, STDERR_FILENO);
    ::close(err_fd);
    std::_Exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(err_fd);
  ChildResult result;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.stderr_text = read_file(tmpl);
  ::unlink(tmpl);
  return result;
}

}  // namespace diagnostics_test

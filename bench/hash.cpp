// varnelo-bench hash FILE: file_sha256 against `openssl dgst -sha256` on the same file, same run.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bench.h"
#include "store/ledgermoss.h"

extern char** environ;

namespace {

// Runs `openssl dgst -sha256 -r FILE` and returns its digest text ("" on failure).
std::string openssl_digest(const std::string& file) {
  int out[2];
  if (::pipe(out) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const char* argv[] = {"openssl", "dgst", "-sha256", "-r", file.c_str(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (rc != 0 || ::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return text.substr(0, 64);
}

// Reads the file once so that both timed runs find it in the page cache.
void warm_cache(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  static char buf[1 << 20];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
  }
}

int run_hash(const bench::Args& args) {
  const auto files = bench::positional(args, {});
  if (files.size() != 1) {
    std::fprintf(stderr, "usage: varnelo-bench hash FILE\n");
    return 2;
  }
  const std::string& file = files[0];
  warm_cache(file);
  double t0 = bench::now_seconds();
  std::string ours;
  try {
    ours = ledgermoss::file_sha256(file);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hash: %s\n", e.what());
    return 1;
  }
  const double seconds = bench::now_seconds() - t0;
  t0 = bench::now_seconds();
  const std::string theirs = openssl_digest(file);
  const double baseline = bench::now_seconds() - t0;
  if (theirs != ours) {
    std::fprintf(stderr, "hash: digests differ (ours %s, openssl %s)\n", ours.c_str(), theirs.c_str());
    return 1;
  }
  // ratio > 1: faster than the command; the goal is at least 1.0.
  std::printf("{\"seconds\": %.4f, \"baseline_seconds\": %.4f, \"ratio\": %.3f}\n", seconds, baseline,
              baseline / seconds);
  return 0;
}

bench::Registrar reg("hash", &run_hash);

}  // namespace


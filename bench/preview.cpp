// varnelo-bench preview [--baseline BENCH] FILE...
//
// Makes the preview of each file with the real loader (thumbnails::load_thumbnail, the default box)
// in a fresh child process of this program and, with --baseline, in one of BENCH too (a varnelo-bench
// built from the loader to compare with), the two taking turns file by file. The peak resident size
// and the CPU time (every thread, user and system) of each child come from wait4, so each figure is
// one preview's alone, libvips' start included. Prints one JSON line per file:
//   {"file": ..., "bytes": N, "result": "149 x 112" or "failed: <the loader's text>",
//    "peak_rss_mib": ..., "cpu_seconds": ..., "wall_seconds": ...,
//    "baseline_result": ..., "baseline_peak_rss_mib": ..., "baseline_cpu_seconds": ..., "baseline_wall_seconds": ...}
// A child killed by a signal has the result "killed by signal N".
//
// `varnelo-bench preview --one FILE` is the child: it decodes once and writes its result on stdout.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench.h"
#include "core/text.h"
#include "window/services/thumbnails.h"
#include "window/services/vips_runtime.h"

extern char** environ;

namespace {

struct Measure {
  std::string result;
  double peak_rss_mib = 0;
  double cpu_seconds = 0;
  double wall_seconds = 0;
};

int decode_once(const std::string& file) {
  std::string result;
  try {
    vips_runtime::ensure_started();
    const auto preview = thumbnails::load_thumbnail(file);
    result = preview ? std::to_string(preview->width) + " x " + std::to_string(preview->height) : "none";
  } catch (const std::exception& e) {
    result = "failed: " + std::string(e.what());
  }
  std::fwrite(result.data(), 1, result.size(), stdout);
  std::fflush(stdout);
  return 0;
}

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// Runs `bench preview --one file` and measures it.
Measure measure(const std::string& bench, const std::string& file) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {"failed: pipe"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> words = {bench, "preview", "--one", file};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const double start = bench::now_seconds();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, bench.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  Measure m;
  if (rc != 0) {
    ::close(out[0]);
    m.result = "failed: cannot start " + bench;
    return m;
  }
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) m.result.append(buffer, size_t(n));
  }
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
  }
  m.wall_seconds = bench::now_seconds() - start;
  m.peak_rss_mib = double(usage.ru_maxrss) / 1024.0;
  m.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  if (WIFSIGNALED(status)) m.result = "killed by signal " + std::to_string(WTERMSIG(status));
  return m;
}

void put(nlohmann::ordered_json& line, const std::string& prefix, const Measure& m) {
  line[prefix + "result"] = m.result;
  line[prefix + "peak_rss_mib"] = std::stod(core::fixed(m.peak_rss_mib, 1));
  line[prefix + "cpu_seconds"] = std::stod(core::fixed(m.cpu_seconds, 3));
  line[prefix + "wall_seconds"] = std::stod(core::fixed(m.wall_seconds, 3));
}

int run_preview(const bench::Args& args) {
  if (bench::flag(args, "--one")) {
    const auto files = bench::positional(args, {});
    return files.size() == 1 ? decode_once(files[0]) : 2;
  }
  const std::string baseline = bench::option(args, "--baseline");
  const auto files = bench::positional(args, {"--baseline"});
  if (files.empty()) {
    std::fprintf(stderr, "usage: varnelo-bench preview [--baseline BENCH] FILE...\n");
    return 2;
  }
  const std::string self = "/proc/self/exe";
  for (size_t i = 0; i < files.size(); ++i) {
    Measure ours, theirs;
    // Each side goes first every other file, so that a change in the machine's load falls on both.
    const bool ours_first = i % 2 == 0;
    if (ours_first) ours = measure(self, files[i]);
    if (!baseline.empty()) theirs = measure(baseline, files[i]);
    if (!ours_first) ours = measure(self, files[i]);
    struct stat info {};
    nlohmann::ordered_json line;
    line["file"] = files[i];
    line["bytes"] = ::stat(files[i].c_str(), &info) == 0 ? int64_t(info.st_size) : -1;
    put(line, "", ours);
    if (!baseline.empty()) put(line, "baseline_", theirs);
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
  }
  return 0;
}

const bench::Registrar reg("preview", &run_preview);

}  // namespace

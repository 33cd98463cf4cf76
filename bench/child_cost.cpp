/*
 * Spawns a program with its standard output on a pipe, drains the pipe to its end, then reaps the
 * process and fills in the cost from the wait4 usage, the sampler's peaks and the monotonic clock.
 * The comparison runs these children strictly one after another, so they never compete with each
 * other, and flattens both costs into one JSON object whose baseline keys differ only by a prefix.
 */
#include "child_cost.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench.h"
#include "core/text.h"
#include "tree_sampler.h"

extern char** environ;

namespace bench {
namespace {

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

void put_cost(nlohmann::ordered_json& line, const std::string& prefix, const ChildCost& cost) {
  line[prefix + "result"] = cost.result;
  // Rounded by way of text so that the JSON number stays short: 12.3456 becomes "12.3" and then
  // 12.3.
  line[prefix + "peak_rss_mib"] = std::stod(core::fixed(cost.peak_rss_mib, 1));
  line[prefix + "tree_rss_peak_mib"] = std::stod(core::fixed(cost.tree_rss_peak_mib, 1));
  line[prefix + "child_hwm_mib"] = std::stod(core::fixed(cost.child_hwm_mib, 1));
  line[prefix + "children_seen"] = cost.children_seen;
  line[prefix + "cpu_seconds"] = std::stod(core::fixed(cost.cpu_seconds, 3));
  line[prefix + "wall_seconds"] = std::stod(core::fixed(cost.wall_seconds, 3));
}

}  // namespace

ChildCost run_child(const std::vector<std::string>& words) {
  ChildCost m;
  int out[2];
  // Close-on-exec keeps the original descriptors out of the child; the dup2 copy on descriptor 1
  // lacks the flag and survives.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    m.result = "failed: pipe";
    return m;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (auto& w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);
  const double start = now_seconds();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    m.result = "failed: cannot start " + words[0];
    return m;
  }
  TreeSampler sampler(pid);
  char buffer[4096];
  // Only 0, the end of the pipe, ends the loop, which needs this process's own write end closed
  // first; an interrupted read gives -1 and is repeated.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) m.result.append(buffer, size_t(n));
  }
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  // The child ends soon after it closes its output; the sampler looks until it is reaped.
  while (::wait4(pid, &status, 0, &usage) < 0) {
  }
  const TreeSampler::Peaks peaks = sampler.stop();
  m.tree_rss_peak_mib = peaks.tree_bytes / (1024.0 * 1024.0);
  m.child_hwm_mib = TreeSampler::largest_own_peak(peaks) / (1024.0 * 1024.0);
  m.children_seen = peaks.descendants_seen;
  m.wall_seconds = now_seconds() - start;
  // Linux gives ru_maxrss in KiB, so 51200 becomes 50 MiB.
  m.peak_rss_mib = double(usage.ru_maxrss) / 1024.0;
  m.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  // Replaces any output read so far; a nonzero exit code leaves the result as it is.
  if (WIFSIGNALED(status)) m.result = "killed by signal " + std::to_string(WTERMSIG(status));
  return m;
}

void compare_each(const std::string& baseline, const std::vector<std::string>& files, const ChildCommand& command) {
  // Still names this program when the spawned child resolves it, since that happens before its
  // exec.
  const std::string self = "/proc/self/exe";
  for (size_t i = 0; i < files.size(); ++i) {
    ChildCost ours, theirs;
    const bool ours_first = i % 2 == 0;
    if (ours_first) ours = run_child(command(self, files[i]));
    if (!baseline.empty()) theirs = run_child(command(baseline, files[i]));
    if (!ours_first) ours = run_child(command(self, files[i]));
    struct stat info {};
    nlohmann::ordered_json line;
    line["file"] = files[i];
    line["bytes"] = ::stat(files[i].c_str(), &info) == 0 ? int64_t(info.st_size) : -1;
    put_cost(line, "", ours);
    if (!baseline.empty()) put_cost(line, "baseline_", theirs);
    std::printf("%s\n", line.dump().c_str());
    // Shows each file's line as soon as it is measured, even when stdout is a pipe.
    std::fflush(stdout);
  }
}

}  // namespace bench

#include "child_cost.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "bench.h"
#include "core/text.h"

extern char** environ;

namespace bench {
namespace {

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// The parent and the resident size (bytes) of process `pid` from /proc/PID/stat (fields 4 and 24),
// or a parent of -1 when the process is gone.
struct ProcessLook {
  long parent = -1;
  double rss_bytes = 0;
};
ProcessLook look_at(long pid) {
  const std::vector<std::string> fields = stat_fields(static_cast<pid_t>(pid));  // fields[0] is stat's field 3
  if (fields.size() < 22) return {};
  return {std::atol(fields[1].c_str()), std::atof(fields[21].c_str()) * double(::sysconf(_SC_PAGESIZE))};
}

// VmHWM (bytes) of process `pid` when its parent is still `parent`, else 0.
double own_peak(long pid, long parent) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  double hwm = 0;
  bool ours = false;
  while (std::getline(status, line)) {
    if (line.rfind("PPid:", 0) == 0) ours = std::atol(line.c_str() + 5) == parent;
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::atof(line.c_str() + 6) * 1024.0;
  }
  return ours ? hwm : 0;
}

// While a bench child runs: every millisecond the sum of the resident sizes of it and of its own
// children (its decode children), and each child's own peak; the children are looked for every 5 ms
// among all processes (this kernel may lack /proc/PID/task/TID/children).
class TreeSampler {
 public:
  explicit TreeSampler(pid_t root) : root_(root), thread_([this] { loop(); }) {}
  ~TreeSampler() { stop(); }
  TreeSampler(const TreeSampler&) = delete;
  TreeSampler& operator=(const TreeSampler&) = delete;
  void stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  double tree_peak_bytes = 0;
  double child_peak_bytes = 0;
  std::set<long> seen;

 private:
  void find_children() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const long pid = std::atol(name.c_str());
      if (pid != root_ && look_at(pid).parent == root_) children_.insert(pid);
    }
  }
  void loop() {
    for (int tick = 0; !stopping_.load(); ++tick) {
      if (tick % 5 == 0) find_children();
      const ProcessLook root = look_at(root_);
      double sum = root.rss_bytes;
      for (auto it = children_.begin(); it != children_.end();) {
        const ProcessLook child = look_at(*it);
        if (child.parent != root_) {
          it = children_.erase(it);
          continue;
        }
        seen.insert(*it);
        sum += child.rss_bytes;
        child_peak_bytes = std::max(child_peak_bytes, own_peak(*it, root_));
        ++it;
      }
      tree_peak_bytes = std::max(tree_peak_bytes, sum);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  const long root_;
  std::set<long> children_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

void put_cost(nlohmann::ordered_json& line, const std::string& prefix, const ChildCost& cost) {
  line[prefix + "result"] = cost.result;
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
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) m.result.append(buffer, size_t(n));
  }
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  // The child ends soon after it closes its output; the sampler looks until it is reaped.
  while (::wait4(pid, &status, 0, &usage) < 0) {
  }
  sampler.stop();
  m.tree_rss_peak_mib = sampler.tree_peak_bytes / (1024.0 * 1024.0);
  m.child_hwm_mib = sampler.child_peak_bytes / (1024.0 * 1024.0);
  m.children_seen = int(sampler.seen.size());
  m.wall_seconds = now_seconds() - start;
  m.peak_rss_mib = double(usage.ru_maxrss) / 1024.0;
  m.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  if (WIFSIGNALED(status)) m.result = "killed by signal " + std::to_string(WTERMSIG(status));
  return m;
}

void compare_each(const std::string& baseline, const std::vector<std::string>& files, const ChildCommand& command) {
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
    std::fflush(stdout);
  }
}

}  // namespace bench

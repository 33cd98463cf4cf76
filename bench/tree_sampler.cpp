#include "tree_sampler.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <unordered_map>
#include <vector>

#include "bench.h"
#include "core/posix_io.h"

namespace bench {
namespace {

// A process that has forked and not yet run a program of its own (PF_FORKNOEXEC of the kernel's
// process flags, field 9 of /proc/PID/stat).
constexpr unsigned long kForkedNoExec = 0x40;

core::UniqueFd open_proc(long pid, const char* file) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
  return core::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// The text of a /proc file read through `fd` from its start, at most `size` bytes; "" when the
// process is gone.
std::string read_from_start(const core::UniqueFd& fd, size_t size) {
  std::string text(size, '\0');
  const ssize_t n = fd.valid() ? ::pread(fd.get(), text.data(), text.size(), 0) : -1;
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

// The resident size (bytes) in a process's statm ("size resident shared ..." in pages), 0 when gone.
double resident_bytes(const core::UniqueFd& statm) {
  char text[128];
  const ssize_t n = statm.valid() ? ::pread(statm.get(), text, sizeof text - 1, 0) : -1;
  if (n <= 0) return 0;
  text[n] = '\0';
  char* after_size = nullptr;
  std::strtoul(text, &after_size, 10);
  static const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  return static_cast<double>(std::strtoul(after_size, nullptr, 10)) * page;
}

// The value after `key` in a /proc/PID/status text ("" when absent), up to the line's end.
std::string status_value(const std::string& status, const std::string& key) {
  const size_t at = status.rfind(key, 0) == 0 ? 0 : status.find("\n" + key);
  if (at == std::string::npos) return "";
  const size_t from = status.find_first_not_of(" \t", status.find(':', at) + 1);
  return from == std::string::npos ? "" : status.substr(from, status.find('\n', from) - from);
}

// Every process's pid listed in /proc now.
std::vector<long> listed_processes() {
  std::vector<long> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid > 0 && *end == '\0') pids.push_back(pid);
  }
  ::closedir(proc);
  return pids;
}

}  // namespace

// A descendant that runs a program of its own, with its files kept open.
struct Member {
  core::UniqueFd statm;
  core::UniqueFd status;
  std::string name;
  double own_peak_bytes = 0;
};

struct TreeSampler::State {
  long root = 0;
  core::UniqueFd root_statm;
  std::unordered_map<long, bool> listed;  // each process of the last listing: whether it is in the tree
  std::set<long> before_exec;             // descendants that have not run a program of their own yet
  std::map<long, Member> members;         // the others

  // Lists /proc and takes the new processes of the tree in.
  void find_descendants() {
    std::unordered_map<long, bool> now;
    std::unordered_map<long, long> fresh;  // new process -> its parent
    for (const long pid : listed_processes()) {
      if (const auto known = listed.find(pid); known != listed.end()) {
        now.emplace(pid, known->second);
      } else if (const std::vector<std::string> fields = stat_fields(static_cast<pid_t>(pid)); fields.size() > 1) {
        now.emplace(pid, false);
        fresh.emplace(pid, std::atol(fields[1].c_str()));
      }
    }
    // A child and its own child may both be new: take them in until no more join.
    for (bool joined = true; joined;) {
      joined = false;
      for (const auto& [pid, parent] : fresh) {
        const auto up = now.find(parent);
        if (now[pid] || (parent != root && (up == now.end() || !up->second))) continue;
        now[pid] = joined = true;
        before_exec.insert(pid);
      }
    }
    listed = std::move(now);
  }

  // Counts the descendants that have run their program since the last look; forgets those gone.
  void admit_started(Peaks& peaks) {
    for (auto it = before_exec.begin(); it != before_exec.end();) {
      const std::vector<std::string> fields = stat_fields(static_cast<pid_t>(*it));  // fields[6] is stat's field 9
      if (fields.size() < 7) {
        it = before_exec.erase(it);
        continue;
      }
      if ((std::strtoul(fields[6].c_str(), nullptr, 10) & kForkedNoExec) != 0) {
        ++it;
        continue;
      }
      members.emplace(*it, Member{open_proc(*it, "statm"), open_proc(*it, "status"), "", 0});
      ++peaks.descendants_seen;
      it = before_exec.erase(it);
    }
    for (auto it = members.begin(); it != members.end();) {
      if (listed.count(it->first) != 0) {
        ++it;
        continue;
      }
      keep_own_peak(it->second, peaks);
      it = members.erase(it);
    }
  }

  // Each member's name and own peak as its status gives them now.
  void read_own_peaks() {
    for (auto& [pid, member] : members) {
      const std::string status = read_from_start(member.status, 4096);
      if (status.empty()) continue;
      member.name = status_value(status, "Name:");
      const std::string hwm_kib = status_value(status, "VmHWM:");
      member.own_peak_bytes = std::max(member.own_peak_bytes, std::atof(hwm_kib.c_str()) * 1024.0);
    }
  }

  static void keep_own_peak(const Member& member, Peaks& peaks) {
    if (member.name.empty()) return;
    double& peak = peaks.own_peak_bytes[member.name];
    peak = std::max(peak, member.own_peak_bytes);
  }

  double tree_resident_bytes() const {
    double sum = resident_bytes(root_statm);
    for (const auto& [pid, member] : members) sum += resident_bytes(member.statm);
    return sum;
  }
};

TreeSampler::TreeSampler(pid_t root) : state_(std::make_unique<State>()) {
  state_->root = root;
  state_->root_statm = open_proc(root, "statm");
  state_->listed.emplace(root, false);  // the root is counted on its own
  thread_ = std::thread([this] { loop(); });
}

TreeSampler::~TreeSampler() { stop(); }

void TreeSampler::loop() {
  State& s = *state_;
  for (int tick = 0; !stopping_.load(); ++tick) {
    if (tick % 10 == 0) {
      s.find_descendants();
      s.admit_started(peaks_);
      s.read_own_peaks();
    }
    peaks_.tree_bytes = std::max(peaks_.tree_bytes, s.tree_resident_bytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  timespec used{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  peaks_.cpu_seconds = static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

TreeSampler::Peaks TreeSampler::stop() {
  if (thread_.joinable()) {
    stopping_.store(true);
    thread_.join();
    for (const auto& [pid, member] : state_->members) State::keep_own_peak(member, peaks_);
    state_->members.clear();
  }
  return peaks_;
}

double TreeSampler::largest_own_peak(const Peaks& peaks) {
  double largest = 0;
  for (const auto& [name, bytes] : peaks.own_peak_bytes) largest = std::max(largest, bytes);
  return largest;
}

}  // namespace bench

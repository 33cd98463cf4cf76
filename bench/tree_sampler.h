// The resident memory of a process tree while it runs: one process (the root, which may be this one)
// and all its descendants at any depth, device children and decode children alike.
//
// A thread of the sampler's own adds up the resident sizes of the tree's processes every millisecond
// (/proc/PID/statm, read through a descriptor it keeps open for each process) and keeps the largest
// sum. Every 10 ms it lists /proc for processes that were not there before, reads the parent and flags
// of each new one only (/proc/PID/stat), and reads each tree process's name and own peak (VmHWM, from
// /proc/PID/status). A process outside the tree never joins it (a process gets a new parent only when
// its parent ends, and then it leaves the tree), so one look at a process is enough. The listing costs
// the most (some 60 microseconds for 230 processes); a new process is missed for at most its first 10 ms, when it
// has only started its program.
//
// A process counts from the moment it runs a program of its own: a child started with posix_spawn
// shares its parent's memory until its exec, and counting it then would count the parent twice. The
// sum counts what processes share (the program's and its libraries' pages) once per process, as their
// resident sizes do.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace bench {

class TreeSampler {
 public:
  // Starts sampling the tree of `root`.
  explicit TreeSampler(pid_t root);
  ~TreeSampler();
  TreeSampler(const TreeSampler&) = delete;
  TreeSampler& operator=(const TreeSampler&) = delete;

  struct Peaks {
    double tree_bytes = 0;                          // the largest sum of the tree's resident sizes at one moment
    std::map<std::string, double> own_peak_bytes;   // by process name: the largest VmHWM of a descendant so named
    int descendants_seen = 0;                       // the descendants that were counted
    double cpu_seconds = 0;                         // the sampling thread's own processor time
  };
  // Stops sampling and returns what it saw; later calls return the same. A descendant's name is the
  // last one read (a child of this program names itself after its exec, e.g. "Varnelo-decode").
  Peaks stop();

  // The largest own peak among all descendants, 0 when none was seen.
  static double largest_own_peak(const Peaks& peaks);

 private:
  struct State;
  void loop();

  std::unique_ptr<State> state_;  // touched by the sampling thread only until stop() joined it
  std::atomic<bool> stopping_{false};
  Peaks peaks_;
  std::thread thread_;
};

}  // namespace bench

// What one run of a bench child costs: the program started afresh with its arguments, its standard
// output taken as its result, and its peak resident size and CPU time (every thread, user and system)
// from wait4, so that each figure is that run's alone. wait4 counts the processes the child reaped
// with it: their CPU time is added, but its peak is that of the largest one process, never their sum.
// The sum is sampled (tree_sampler.h): while the child runs, the resident sizes of it and of its
// descendants (its decode children) are added up every millisecond.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace bench {

struct ChildCost {
  std::string result;  // the child's standard output; "killed by signal N" when a signal ended it
  double peak_rss_mib = 0;       // wait4: the largest peak of one process of the tree
  double tree_rss_peak_mib = 0;  // sampled: the largest sum of the tree's resident sizes at one moment
  double child_hwm_mib = 0;      // the largest own peak (VmHWM) of a descendant of the child, 0 when none was seen
  int children_seen = 0;         // how many descendants of the child the sampling saw
  double cpu_seconds = 0;
  double wall_seconds = 0;
};

// Runs `argv` (argv[0] is the program's path) and measures it; a program that cannot be started has the
// result "failed: cannot start <program>".
ChildCost run_child(const std::vector<std::string>& argv);

// The arguments that run one measurement of `file` with the bench program at `bench`.
using ChildCommand = std::function<std::vector<std::string>(const std::string& bench, const std::string& file)>;

// For each file, runs the command with this program and, when `baseline` is not empty, with the
// program at `baseline` (a varnelo-bench built from the code to compare with), the two taking turns
// (each going first every other file, so that a change in the machine's load falls on both), and
// prints one JSON line per file:
//   {"file": ..., "bytes": N, "result": ..., "peak_rss_mib": ..., "tree_rss_peak_mib": ...,
//    "child_hwm_mib": ..., "children_seen": ..., "cpu_seconds": ..., "wall_seconds": ...,
//    "baseline_result": ..., "baseline_peak_rss_mib": ..., ...}
void compare_each(const std::string& baseline, const std::vector<std::string>& files, const ChildCommand& command);

}  // namespace bench

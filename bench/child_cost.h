// What one run of a bench child costs: the program started afresh with its arguments, its standard
// output taken as its result, and its peak resident size and CPU time (every thread, user and system)
// from wait4, so that each figure is that run's alone.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace bench {

struct ChildCost {
  std::string result;  // the child's standard output; "killed by signal N" when a signal ended it
  double peak_rss_mib = 0;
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
//   {"file": ..., "bytes": N, "result": ..., "peak_rss_mib": ..., "cpu_seconds": ..., "wall_seconds": ...,
//    "baseline_result": ..., "baseline_peak_rss_mib": ..., ...}
void compare_each(const std::string& baseline, const std::vector<std::string>& files, const ChildCommand& command);

}  // namespace bench

// varnelo-bench preview [--baseline BENCH] FILE...
//
// Makes the preview of each file with the real loader (thumbnails::load_thumbnail, the default box)
// in a fresh child process of this program and, with --baseline, in one of BENCH too (a varnelo-bench
// built from the loader to compare with), the two taking turns file by file. The peak resident size
// and the CPU time (every thread, user and system) of each child come from wait4, so each figure is
// one preview's alone, libvips' start included; wait4 counts the processes the child reaped (its
// decode child) with it: the CPU time of the whole tree, the peak of its largest process. Prints one
// JSON line per file:
//   {"file": ..., "bytes": N, "result": "149 x 112" or "failed: <the loader's text>",
//    "peak_rss_mib": ..., "cpu_seconds": ..., "wall_seconds": ...,
//    "baseline_result": ..., "baseline_peak_rss_mib": ..., "baseline_cpu_seconds": ..., "baseline_wall_seconds": ...}
// A child killed by a signal has the result "killed by signal N".
//
// `varnelo-bench preview --one FILE` is the child: it decodes once and writes its result on stdout.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench.h"
#include "child_cost.h"
#include "window/services/thumbnails.h"

namespace {

int decode_once(const std::string& file) {
  std::string result;
  try {
    const auto preview = thumbnails::load_thumbnail(file);
    result = preview ? std::to_string(preview->width) + " x " + std::to_string(preview->height) : "none";
  } catch (const std::exception& e) {
    result = "failed: " + std::string(e.what());
  }
  std::fwrite(result.data(), 1, result.size(), stdout);
  std::fflush(stdout);
  return 0;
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
  bench::compare_each(baseline, files, [](const std::string& bench, const std::string& file) {
    return std::vector<std::string>{bench, "preview", "--one", file};
  });
  return 0;
}

const bench::Registrar reg("preview", &run_preview);

}  // namespace

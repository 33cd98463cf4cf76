// varnelo-bench convert --dest D FILE...
//
// Makes the JPEG copy of each given HEIC in folder D with the engine's converter and, taking turns
// with it, converts the same files with libheif's own heif-convert (quality 92) into a scratch folder
// inside D as the baseline (removed afterwards), and prints one JSON line:
//   {"photos": N, "seconds_per_photo": ..., "baseline_seconds_per_photo": ..., "ratio": ...}
// The converter's work includes what heif-convert skips: syncing to disk and the verifying decode; like
// heif-convert, it starts a process for each photo (its decode child), and asks one more child once
// whether libheif decodes HEIC photos.
//
// varnelo-bench convert --baseline BENCH --dest D FILE...
//
// Makes the JPEG copy of each file into D in a fresh child process of this program and in one of
// BENCH (a varnelo-bench built from the converter to compare with), the two taking turns file by
// file, and prints one JSON line per file with what each child cost, its decode children included
// (see child_cost.h and preview.cpp):
//   {"file": ..., "bytes": N, "result": "converted" or "failed: <the converter's text>",
//    "peak_rss_mib": ..., "cpu_seconds": ..., "wall_seconds": ..., "baseline_result": ..., ...}
// `varnelo-bench convert --one FILE --dest D` is the child: it converts once and writes its result on
// stdout.

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench.h"
#include "child_cost.h"
#include "core/errors.h"
#include "core/text.h"
#include "transfer/heic.h"
#include "transfer/paths.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Reads every file once so that neither side pays for the first read from disk.
void warm_page_cache(const std::vector<std::string>& files) {
  std::vector<char> buf(1 << 20);
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    }
  }
}

int run_heif_convert(const std::string& src, const std::string& out) {
  std::vector<std::string> words = {"heif-convert", "--quiet", "-q", "92", src, out};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "heif-convert", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The engine's conversion of one photo into `dest`; "" when it succeeds, else the converter's text.
std::string convert_one(const std::string& file, const std::string& dest) {
  const std::string target = copyloom::dedupe_path((fs::path(dest) / fs::path(file).stem()).string() + ".jpg");
  try {
    copyloom::maybe_convert_heic_to_jpeg(file, nullptr, copyloom::SourcePhoto::keep, target);
    return "";
  } catch (const std::exception& e) {
    return core::error_text(e);
  }
}

// The child of the per-file measurement.
int convert_once(const std::string& file, const std::string& dest) {
  const std::string failure = convert_one(file, dest);
  const std::string result = failure.empty() ? "converted" : "failed: " + failure;
  std::fwrite(result.data(), 1, result.size(), stdout);
  std::fflush(stdout);
  return 0;
}

int run_convert(const bench::Args& args) {
  const std::string dest = bench::option(args, "--dest");
  const std::string baseline_bench = bench::option(args, "--baseline");
  const std::string one = bench::option(args, "--one");
  const std::vector<std::string> files = bench::positional(args, {"--dest", "--baseline", "--one"});
  if (!one.empty() && !dest.empty()) return convert_once(one, dest);
  if (dest.empty() || files.empty()) {
    std::fprintf(stderr, "usage: varnelo-bench convert [--baseline BENCH] --dest D FILE...\n");
    return 2;
  }
  fs::create_directories(dest);
  if (!baseline_bench.empty()) {
    bench::compare_each(baseline_bench, files, [&dest](const std::string& bench, const std::string& file) {
      return std::vector<std::string>{bench, "convert", "--one", file, "--dest", dest};
    });
    return 0;
  }
  warm_page_cache(files);

  const fs::path scratch = fs::path(dest) / ".heif-convert-baseline";
  fs::create_directories(scratch);
  // The two sides take turns file by file, each going first every other file, so that a change in
  // the machine's load falls on both alike.
  double ours = 0, baseline = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool our_turn = (turn == 0) == (i % 2 == 0);
      const double start = bench::now_seconds();
      bool ok = true;
      if (our_turn) {
        const std::string failure = convert_one(files[i], dest);
        ours += bench::now_seconds() - start;
        ok = failure.empty();
        if (!ok) std::fprintf(stderr, "%s: %s\n", files[i].c_str(), failure.c_str());
      } else {
        ok = run_heif_convert(files[i], (scratch / (std::to_string(i) + ".jpg")).string()) == 0;
        baseline += bench::now_seconds() - start;
        if (!ok) std::fprintf(stderr, "heif-convert failed on %s (is libheif-examples installed?)\n", files[i].c_str());
      }
      if (!ok) {
        fs::remove_all(scratch);
        return 1;
      }
    }
  }
  fs::remove_all(scratch);

  const double n = static_cast<double>(files.size());
  std::printf("{\"photos\": %zu, \"seconds_per_photo\": %s, \"baseline_seconds_per_photo\": %s, \"ratio\": %s}\n",
              files.size(), core::fixed(ours / n, 4).c_str(), core::fixed(baseline / n, 4).c_str(),
              core::fixed(ours / baseline, 3).c_str());
  return 0;
}

const bench::Registrar reg("convert", &run_convert);

}  // namespace


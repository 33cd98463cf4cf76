// varnelo-bench record --count N --dest D: N completed files recorded in the checkpoint of D, each in
// its own synced transaction (the hashing of its small output included), as the workers do.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench.h"
#include "store/ledgermoss.h"

namespace {

int run_record(const bench::Args& args) {
  const long count = std::stol(bench::option(args, "--count", "100"));
  const std::string dest = bench::option(args, "--dest");
  if (dest.empty() || count <= 0) {
    std::fprintf(stderr, "usage: varnelo-bench record --count N --dest D\n");
    return 2;
  }
  // Outputs of 64 KiB each, made before the clock starts.
  const std::filesystem::path folder = std::filesystem::path(dest) / "bench-record";
  std::filesystem::create_directories(folder);
  const std::string content(65536, 'r');
  for (long i = 0; i < count; ++i)
    std::ofstream(folder / ("IMG_" + std::to_string(i) + ".JPG"), std::ios::binary) << content;
  try {
    ledgermoss::TransferJournal journal(dest, std::string("bench-device"));
    journal.open();
    const double t0 = bench::now_seconds();
    for (long i = 0; i < count; ++i) {
      const std::string name = "IMG_" + std::to_string(i) + ".JPG";
      journal.record_success("/DCIM/100APPLE/" + name, static_cast<int64_t>(content.size()), "bench",
                             {(folder / name).string()}, std::string("rev"));
    }
    const double seconds = bench::now_seconds() - t0;
    journal.close();
    std::printf("{\"seconds_per_file\": %.6f}\n", seconds / static_cast<double>(count));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "record: %s\n", e.what());
    return 1;
  }
  return 0;
}

bench::Registrar reg("record", &run_record);

}  // namespace


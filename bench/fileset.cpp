// varnelo-bench fileset DIR [--files N] [--size BYTES]: a phone's file set for the device benchmarks,
// N files (default 400) of BYTES each (default 5,000,000; so 2 GB by default) named like a camera's
// photos, 999 to a folder (DIR/100APPLE/IMG_0001.JPG ...), each of its own pseudo-random bytes so
// that nothing on the way can take a short cut. DIR must not exist. Prints {"files", "bytes"}.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench.h"

namespace {

int run_fileset(const bench::Args& args) {
  const auto folders = bench::positional(args, {"--files", "--size"});
  const long files = std::atol(bench::option(args, "--files", "400").c_str());
  const long long size = std::atoll(bench::option(args, "--size", "5000000").c_str());
  if (folders.size() != 1 || files <= 0 || size < 0) {
    std::fprintf(stderr, "usage: varnelo-bench fileset DIR [--files N] [--size BYTES]\n");
    return 2;
  }
  const std::filesystem::path root = folders[0];
  if (std::filesystem::exists(root)) {
    std::fprintf(stderr, "fileset: %s exists; give a folder that does not exist yet\n", root.c_str());
    return 2;
  }
  std::mt19937_64 random(20261217);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  for (long i = 0; i < files; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%ldAPPLE/IMG_%04ld.JPG", 100 + i / 999, i % 999 + 1);
    const std::filesystem::path path = root / name;
    std::filesystem::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror(path.c_str());
      return 1;
    }
    for (long long left = size; left > 0;) {
      for (auto& word : block) word = random();
      const size_t n = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(block.size() * 8)));
      if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
        std::perror(path.c_str());
        ::close(fd);
        return 1;
      }
      left -= static_cast<long long>(n);
    }
    if (::close(fd) != 0) {
      std::perror(path.c_str());
      return 1;
    }
  }
  std::printf("{\"files\": %ld, \"bytes\": %lld}\n", files, static_cast<long long>(files) * size);
  return 0;
}

bench::Registrar reg("fileset", &run_fileset);

}  // namespace

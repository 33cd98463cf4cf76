// varnelo-bench fileset DIR [--files N] [--size BYTES]
//                        [--heic WIDTHxHEIGHT [--depth 8|10] [--noise A] [--quality Q]]:
// a phone's file set for the device benchmarks, N files (default 400) named like a camera's photos,
// 999 to a folder (DIR/100APPLE/IMG_0001.JPG ...). DIR must not exist. Prints {"files", "bytes"}.
//
// Without --heic each file is BYTES (default 5,000,000; so 2 GB by default) of its own pseudo-random
// bytes, so that nothing on the way can take a short cut.
//
// With --heic the files are HEIC photos of WIDTH x HEIGHT pixels (DIR/100APPLE/IMG_0001.HEIC ...), one
// coded picture at a bit depth of 8 (default) or 10, encoded once with libheif's encoder as the test
// fixtures encode (x265) and written N times, each copy with bytes of its own in a trailing "free"
// box: a large photo takes x265 long to encode. The picture is a smooth gradient, which codes to a
// small file, or with --noise A that gradient with each sample moved by a random amount of up to A
// 8-bit steps either way, which the encoder cannot compress away: the larger A, the larger the file
// and the longer its decode. Q is libheif's lossy quality (default 60, the fixtures'); a higher one
// keeps more of the noise. Also prints "photo_bytes" (one copy) and "encode_seconds".
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench.h"
#include "phone_photos.h"
#include "transfer/heic_fixtures.h"

namespace {

// N files of `size` bytes, each of its own pseudo-random bytes. False when one cannot be written.
bool write_random_files(const std::filesystem::path& root, long files, long long size) {
  std::mt19937_64 random(20261217);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  for (long i = 0; i < files; ++i) {
    const std::filesystem::path path = root / bench::camera_name(i, "JPG");
    std::filesystem::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror(path.c_str());
      return false;
    }
    for (long long left = size; left > 0;) {
      for (auto& word : block) word = random();
      const size_t n = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(block.size() * 8)));
      if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
        std::perror(path.c_str());
        ::close(fd);
        return false;
      }
      left -= static_cast<long long>(n);
    }
    if (::close(fd) != 0) {
      std::perror(path.c_str());
      return false;
    }
  }
  return true;
}

// The photo --heic asks for: a gradient (red rising to the right, green downwards, blue falling as
// both rise) with each sample moved by up to `noise` 8-bit steps either way.
std::string gradient_photo(int width, int height, int bit_depth, int noise, int quality) {
  const int maxv = (1 << bit_depth) - 1;
  const int spread = noise << (bit_depth - 8);
  std::mt19937_64 random(20261217);
  auto sample = [&](int64_t value) {
    if (spread > 0) value += static_cast<int64_t>(random() % uint64_t(2 * spread + 1)) - spread;
    return static_cast<int>(std::clamp<int64_t>(value, 0, maxv));
  };
  heic_fixtures::HeicSpec spec{.width = width, .height = height, .bit_depth = bit_depth, .quality = quality};
  spec.pattern = [&](int x, int y) {
    const int64_t red = int64_t(x) * maxv / std::max(1, width - 1), green = int64_t(y) * maxv / std::max(1, height - 1);
    return std::array<int, 4>{sample(red), sample(green), sample(maxv - (red + green) / 2), maxv};
  };
  return heic_fixtures::heic_bytes(spec);
}

int run_fileset(const bench::Args& args) {
  const auto folders = bench::positional(args, {"--files", "--size", "--heic", "--depth", "--noise", "--quality"});
  const long files = std::atol(bench::option(args, "--files", "400").c_str());
  const long long size = std::atoll(bench::option(args, "--size", "5000000").c_str());
  const std::string heic = bench::option(args, "--heic");
  int width = 0, height = 0;
  const int depth = std::atoi(bench::option(args, "--depth", "8").c_str());
  const int noise = std::atoi(bench::option(args, "--noise", "0").c_str());
  const int quality = std::atoi(bench::option(args, "--quality", "60").c_str());
  const bool heic_ok = heic.empty() || (std::sscanf(heic.c_str(), "%dx%d", &width, &height) == 2 && width > 0 &&
                                         height > 0 && (depth == 8 || depth == 10) && noise >= 0 && noise <= 255 &&
                                         quality >= 0 && quality <= 100);
  if (folders.size() != 1 || files <= 0 || size < 0 || !heic_ok) {
    std::fprintf(stderr,
                 "usage: varnelo-bench fileset DIR [--files N] [--size BYTES] "
                 "[--heic WIDTHxHEIGHT [--depth 8|10] [--noise A] [--quality Q]]\n");
    return 2;
  }
  const std::filesystem::path root = folders[0];
  if (std::filesystem::exists(root)) {
    std::fprintf(stderr, "fileset: %s exists; give a folder that does not exist yet\n", root.c_str());
    return 2;
  }
  if (heic.empty()) {
    if (!write_random_files(root, files, size)) return 1;
    std::printf("{\"files\": %ld, \"bytes\": %lld}\n", files, static_cast<long long>(files) * size);
    return 0;
  }
  const double start = bench::now_seconds();
  const std::string photo = gradient_photo(width, height, depth, noise, quality);
  const double encoded = bench::now_seconds();
  bench::write_heic_copies(root, photo, files);
  const long long copy_bytes = static_cast<long long>(photo.size()) + 16;  // and its "free" box
  std::printf("{\"files\": %ld, \"bytes\": %lld, \"photo_bytes\": %lld, \"encode_seconds\": %.1f}\n", files,
              files * copy_bytes, copy_bytes, encoded - start);
  return 0;
}

bench::Registrar reg("fileset", &run_fileset);

}  // namespace

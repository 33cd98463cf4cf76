// varnelo-bench decode-child [--count N]
//
// What starting a decode child costs, per picture: N times (default 50) each of the three ways a child
// starts, one after another on this thread, and prints one JSON line of milliseconds per child (the
// median and the slowest tenth):
//   {"children": N, "describe_ms": ..., "preview_jpeg_ms": ..., "preview_heic_ms": ..., "jpeg_copy_ms": ...,
//    "describe_p90_ms": ..., ...}
// "describe" loads libheif and answers its version (what the smoke test and the first JPEG copy ask);
// "preview_jpeg" and "preview_heic" make the preview of an 8 x 8 JPEG and of a 64 x 48 HEIC (libvips
// with its modules loaded); "jpeg_copy" converts the 64 x 48 HEIC. The decodes themselves take well
// under a millisecond, so each figure is a child's start, its libraries, its confinement and its end.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench.h"
#include "core/text.h"
#include "photo/decode_child.h"
#include "photo/heif_reader.h"
#include "support/scratch.h"
#include "transfer/heic_fixtures.h"
#include "window/picture_fixtures.h"

namespace {

struct Figures {
  double median_ms = 0;
  double p90_ms = 0;
};

Figures time_each(int count, const std::function<void()>& start_one) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const double start = bench::now_seconds();
    start_one();
    ms.push_back((bench::now_seconds() - start) * 1000.0);
  }
  return Figures{bench::percentile(ms, 0.5), bench::percentile(ms, 0.9)};
}

int run_decode_child(const bench::Args& args) {
  const int count = std::max(1, std::stoi(bench::option(args, "--count", "50")));
  test_support::ScratchDir dir("varnelo-bench-decode-child");
  heic_fixtures::write_heic(dir / "small.heic", {.width = 64, .height = 48});
  const std::string heic = test_support::read_file(dir / "small.heic");
  if (VIPS_INIT("varnelo-bench") != 0) return 1;
  picture_fixtures::save_jpeg(picture_fixtures::quadrant_picture(8, 8, {0, 0, 255}, {255, 0, 0}).get(), dir / "small.jpg");
  const std::string jpeg = test_support::read_file(dir / "small.jpg");

  const Figures describe = time_each(count, [] { photo::describe_decoder(); });
  const Figures preview_jpeg = time_each(count, [&] { photo::decode_preview(jpeg, 166, 112, 100'000'000, "small.jpg"); });
  const Figures preview_heic = time_each(count, [&] { photo::decode_preview(heic, 166, 112, 100'000'000, "small.heic"); });
  const Figures jpeg_copy =
      time_each(count, [&] { photo::make_jpeg_copy(heic, [](const uint8_t*, size_t) {}, photo::kMaxConvertPixels); });

  const auto ms = [](double value) { return core::fixed(value, 1); };
  std::printf(
      "{\"children\": %d, \"describe_ms\": %s, \"preview_jpeg_ms\": %s, \"preview_heic_ms\": %s, \"jpeg_copy_ms\": %s, "
      "\"describe_p90_ms\": %s, \"preview_jpeg_p90_ms\": %s, \"preview_heic_p90_ms\": %s, \"jpeg_copy_p90_ms\": %s}\n",
      count, ms(describe.median_ms).c_str(), ms(preview_jpeg.median_ms).c_str(), ms(preview_heic.median_ms).c_str(),
      ms(jpeg_copy.median_ms).c_str(), ms(describe.p90_ms).c_str(), ms(preview_jpeg.p90_ms).c_str(),
      ms(preview_heic.p90_ms).c_str(), ms(jpeg_copy.p90_ms).c_str());
  return 0;
}

const bench::Registrar reg("decode-child", &run_decode_child);

}  // namespace

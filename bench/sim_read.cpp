// sim-read: reads the whole /DCIM tree of an already running phone (normally varnelo-devsim,
// found through USBMUXD_SOCKET_ADDRESS or --socket PATH) straight through libimobiledevice, with
// --connections N (default 8) lockdown+AFC connections, one per thread, the files split between
// them by size. Prints {"bytes", "seconds", "mb_per_s"}; the clock runs from the first connection
// to the last byte. Options: --udid ID (default: the first device listed), --chunk BYTES (bytes
// asked per afc_file_read, default 1 MiB).
#include "bench.h"

#include "raw_device.h"


#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

int run_sim_read(const bench::Args& args) {
  int connections = std::max(1, std::atoi(bench::option(args, "--connections", "8").c_str()));
  uint32_t chunk = static_cast<uint32_t>(std::strtoul(bench::option(args, "--chunk", "1048576").c_str(), nullptr, 10));
  if (chunk == 0) chunk = 4u << 20;
  if (auto socket = bench::option(args, "--socket"); !socket.empty())
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket).c_str(), 1);
  std::string udid = bench::option(args, "--udid", "");
  if (udid.empty()) udid = bench::first_usb_udid();
  if (udid.empty()) {
    std::fprintf(stderr, "sim-read: no device (start varnelo-devsim and set USBMUXD_SOCKET_ADDRESS)\n");
    return 1;
  }

  std::vector<bench::RawFile> files;
  {
    bench::RawConnection lister;
    if (auto error = lister.open(udid); !error.empty()) {
      std::fprintf(stderr, "sim-read: %s\n", error.c_str());
      return 1;
    }
    if (!bench::raw_walk(lister.afc, "/DCIM", files)) {
      std::fprintf(stderr, "sim-read: walking /DCIM failed\n");
      return 1;
    }
  }
  // Largest first onto the least loaded connection, so the connections finish together.
  std::sort(files.begin(), files.end(), [](const bench::RawFile& a, const bench::RawFile& b) { return a.size > b.size; });
  std::vector<std::vector<bench::RawFile>> shares(static_cast<size_t>(connections));
  std::vector<uint64_t> load(shares.size(), 0);
  for (auto& file : files) {
    size_t least = static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    load[least] += file.size;
    shares[least].push_back(std::move(file));
  }

  std::atomic<uint64_t> total{0};
  std::atomic<bool> failed{false};
  double start = bench::now_seconds();
  std::vector<std::thread> threads;
  for (auto& share : shares)
    threads.emplace_back([&, share] {
      bench::RawConnection c;
      if (auto error = c.open(udid); !error.empty()) {
        std::fprintf(stderr, "sim-read: %s\n", error.c_str());
        failed = true;
        return;
      }
      std::vector<char> buffer(chunk);
      for (const auto& file : share) {
        uint64_t handle = 0;
        if (afc_file_open(c.afc, file.path.c_str(), AFC_FOPEN_RDONLY, &handle) != AFC_E_SUCCESS) {
          std::fprintf(stderr, "sim-read: cannot open %s\n", file.path.c_str());
          failed = true;
          return;
        }
        for (;;) {
          uint32_t got = 0;
          if (int rc = afc_file_read(c.afc, handle, buffer.data(), chunk, &got); rc != AFC_E_SUCCESS) {
            std::fprintf(stderr, "sim-read: reading %s failed (%d)\n", file.path.c_str(), rc);
            failed = true;
            return;
          }
          if (got == 0) break;
          total += got;
        }
        afc_file_close(c.afc, handle);
      }
    });
  for (auto& t : threads) t.join();
  double seconds = bench::now_seconds() - start;
  if (failed) return 1;
  std::printf("{\"bytes\": %llu, \"seconds\": %.3f, \"mb_per_s\": %.1f}\n", static_cast<unsigned long long>(total.load()),
              seconds, seconds > 0 ? static_cast<double>(total.load()) / 1e6 / seconds : 0.0);
  return 0;
}

bench::Registrar reg("sim-read", &run_sim_read);

}  // namespace

// transfer --dest D [--workers N] [--flatten] [--convert-heic] [--report] [--stop-after S] [--raw]
// [--socket PATH]: one whole transfer from the first device (normally varnelo-devsim, found through
// USBMUXD_SOCKET_ADDRESS or --socket): the scan (rollsift) and then the TransferController with N
// workers (default 3) into D, through the device adapter, as the program runs it. --report also writes
// the CSV receipt into D. Prints {"summary", "seconds", "bytes", "files", ...}: "seconds" runs from the
// start of the scan to the end of the run (also given apart as "scan_seconds" and "transfer_seconds"),
// "bytes" and "files" count what the run copied or reused, "peak_rss_mb" is this process's peak
// resident memory and "children_peak_rss_mb" the largest peak of its device children's own (each
// child's VmHWM, read every 10 ms while the run lasts, -1 when none was seen: the kernel's rusage of a
// child started with posix_spawn, which shares the parent's memory until its exec, counts the
// parent's peak). "tree_peak_rss_mib" is the largest sum, at one moment, of the resident sizes of this
// process and all its descendants (the device children and the decode children of the JPEG copies),
// sampled every millisecond from the start of the scan to the end of the run (tree_sampler.h).
// "cpu_seconds" is the processor time (user and system) the run cost, its device and decode
// children's included ("parent_cpu_seconds" and "children_cpu_seconds" apart), and
// "cpu_seconds_per_gb" that time per 10^9 bytes of "bytes"; the sampling's own time is left out of
// them and given as "sampler_cpu_seconds". --stop-after S presses Stop, as a person does, S seconds
// after the scan when the run is still going; "summary" then tells how the run ended and
// "stop_to_end_seconds" the time from the press to the end of the run (null when the run ended first).
// Each file that failed is written to standard error with its reason.
//
// --raw is the baseline: the same files straight through libimobiledevice in this process, a walk of
// /DCIM over one connection and then N connections that each read their share and write it under D
// (tree layout) with plain writes: no checks, no sync, no hashing, no checkpoint.
//
// --compare [--rounds R] runs both R times, interleaved (the baseline first in odd rounds, the engine
// first in even ones), into D/raw and D/engine, each removed and everything synced before the next
// clock starts, so the write-back of one copy never lands in the other's time. D must not exist.
// Prints one line per round ({"raw_seconds", "engine_seconds", "ratio", "raw_cpu_seconds_per_gb",
// "engine_cpu_seconds_per_gb", "cpu_ratio"}, ratio = raw / engine, so 1.0 is the link's speed as the
// baseline reaches it, and cpu_ratio = engine / raw processor time per GB) and then {"rounds",
// "median_raw_seconds", "median_engine_seconds", "median_ratio", "median_raw_cpu_seconds_per_gb",
// "median_engine_cpu_seconds_per_gb", "median_cpu_ratio", "load_average"}.
//
// The phone is started apart, for example on a file set of `varnelo-bench fileset`:
//   varnelo-bench fileset /tmp/fs --files 400 --size 5000000        # 2 GB of 5 MB files
//   varnelo-devsim --socket /tmp/vds.sock --dcim /tmp/fs --bandwidth 145 &
//   varnelo-bench transfer --socket /tmp/vds.sock --dest /tmp/out --compare --rounds 5
#include "bench.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/event.h"
#include "device/adapter.h"
#include "device/spawn.h"
#include "scan/rollsift.h"
#include "store/ledgermoss.h"
#include "transfer/controller.h"
#include "transfer/foundations.h"

#include "raw_device.h"
#include "tree_sampler.h"

namespace {

using nlohmann::json;

// VmHWM of this process in MB (10^6 bytes), or -1.
double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) * 1024.0 / 1e6;
  }
  return -1;
}

// Processor time (user + system, seconds) of this process and of its reaped children.
struct CpuTimes {
  double self = 0;
  double children = 0;
};

double seconds_of(const struct rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

CpuTimes cpu_times() {
  struct rusage self {}, children {};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return {seconds_of(self), seconds_of(children)};
}

// The processor time since `start`, into `out` ("cpu_seconds", its parts, "cpu_seconds_per_gb"), less
// `sampling` (the bench's own measuring, which the run does not cost). The device children of the
// run must have been reaped: those still running are not counted.
void put_cpu(json& out, const CpuTimes& start, uint64_t bytes, double sampling = 0) {
  const CpuTimes end = cpu_times();
  const double parent = end.self - start.self - sampling;
  const double children = end.children - start.children;
  out["parent_cpu_seconds"] = parent;
  out["children_cpu_seconds"] = children;
  out["cpu_seconds"] = parent + children;
  out["cpu_seconds_per_gb"] = bytes > 0 ? (parent + children) / (static_cast<double>(bytes) / 1e9) : 0.0;
}

using bench::RawConnection;
using bench::RawFile;
using bench::raw_walk;

// Reads `file` into dest + its device path with plain writes. False on any failure.
bool raw_copy(afc_client_t afc, const RawFile& file, const std::string& dest, std::vector<char>& buffer) {
  const std::filesystem::path local = std::filesystem::path(dest) / file.path.substr(1);
  std::error_code ec;
  std::filesystem::create_directories(local.parent_path(), ec);
  const int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  uint64_t handle = 0;
  bool ok = afc_file_open(afc, file.path.c_str(), AFC_FOPEN_RDONLY, &handle) == AFC_E_SUCCESS;
  while (ok) {
    uint32_t got = 0;
    if (afc_file_read(afc, handle, buffer.data(), static_cast<uint32_t>(buffer.size()), &got) != AFC_E_SUCCESS) {
      ok = false;
      break;
    }
    if (got == 0) break;
    for (uint32_t done = 0; done < got;) {
      const ssize_t n = ::write(fd, buffer.data() + done, got - done);
      if (n <= 0) {
        ok = false;
        break;
      }
      done += static_cast<uint32_t>(n);
    }
  }
  if (handle != 0) afc_file_close(afc, handle);
  return ::close(fd) == 0 && ok;
}

// One baseline copy into `dest`; `ok` is false when anything failed.
json raw_run(const std::string& dest, int workers, bool& ok) {
  ok = false;
  json out;
  const CpuTimes cpu_start = cpu_times();
  const double start = bench::now_seconds();
  const std::optional<core::DeviceEntry> device = wirehand::select_device("USB");
  const std::string udid = device ? device->serial.value_or("") : "";
  if (udid.empty()) {
    std::fprintf(stderr, "transfer: no device\n");
    return out;
  }
  std::vector<RawFile> files;
  {
    RawConnection lister;
    if (!lister.open(udid).empty() || !raw_walk(lister.afc, "/DCIM", files)) {
      std::fprintf(stderr, "transfer: walking /DCIM failed\n");
      return out;
    }
  }
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      RawConnection c;
      if (!c.open(udid).empty()) {
        failed = true;
        return;
      }
      std::vector<char> buffer(1 << 20);
      for (size_t i = next++; i < files.size(); i = next++) {
        if (!raw_copy(c.afc, files[i], dest, buffer)) {
          std::fprintf(stderr, "transfer: copying %s failed\n", files[i].path.c_str());
          failed = true;
          return;
        }
        bytes += files[i].size;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = bench::now_seconds() - start;
  out["summary"] = nullptr;
  out["seconds"] = seconds;
  out["bytes"] = bytes.load();
  out["files"] = files.size();
  out["mb_per_s"] = seconds > 0 ? static_cast<double>(bytes.load()) / 1e6 / seconds : 0.0;
  put_cpu(out, cpu_start, bytes.load());
  out["peak_rss_mb"] = peak_rss_mb();
  ok = !failed;
  return out;
}

json summary_json(const core::TransferSummary& s) {
  json out;
  out["copied"] = s.copied;
  out["skipped"] = s.skipped;
  out["failed"] = s.failed;
  out["stopped"] = s.stopped;
  out["errors"] = s.errors;
  out["total"] = s.total;
  return out;
}

// One scan and engine run into `dest`; `ok` is false when anything failed.
json engine_run(const bench::Args& args, const std::string& dest, int workers, bool& ok) {
  ok = false;
  json out;
  const core::Cradlebay bay = cradlebay::facade();

  bench::TreeSampler tree(::getpid());
  const CpuTimes cpu_start = cpu_times();
  const double start = bench::now_seconds();
  core::ScanResult scan;
  try {
    scan = rollsift::scan_media_afc(bay, {}, {});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "transfer: scan failed: %s\n", e.what());
    return out;
  }
  const double scanned = bench::now_seconds();

  copyloom::TransferCallbacks callbacks;
  callbacks.failed_callback = [](const std::string& remote_path, const std::string& reason) {
    std::fprintf(stderr, "transfer: %s failed: %s\n", remote_path.c_str(), reason.c_str());
  };
  std::shared_ptr<ledgermoss::CsvManifest> receipt;
  if (bench::flag(args, "--report")) {
    std::error_code ec;
    std::filesystem::create_directories(dest, ec);
    receipt = std::make_shared<ledgermoss::CsvManifest>(dest + "/transfer-receipt-" + std::to_string(std::time(nullptr)) +
                                                        ".csv");
    callbacks.manifest_writer = copyloom::manifest_writer_for(receipt);
  }
  copyloom::TransferOptions options;
  options.num_workers = workers;
  options.flatten = bench::flag(args, "--flatten");
  options.convert_heic = bench::flag(args, "--convert-heic");
  if (!scan.device.UDID.empty()) options.device_id = scan.device.UDID;
  auto controller = copyloom::TransferController::create(copyloom::DeviceAccess{bay}, scan.files, dest, std::move(callbacks), options);
  const double stop_after = std::atof(bench::option(args, "--stop-after", "0").c_str());
  const core::EventPtr run_ended = core::make_event();
  double stop_pressed = -1;  // written by the stopper, read once it is joined
  std::thread stopper;
  if (stop_after > 0) {
    stopper = std::thread([controller, run_ended, stop_after, &stop_pressed] {
      if (run_ended->wait_for(stop_after)) return;
      stop_pressed = bench::now_seconds();
      controller->stop();
    });
  }
  const core::TransferSummary summary = controller->run();
  const double end = bench::now_seconds();
  run_ended->set();
  if (stopper.joinable()) stopper.join();
  if (receipt) receipt->close();
  // Every child of the run has ended by now or is ended here, and reaped: its time counts.
  core::end_all_children();
  const bench::TreeSampler::Peaks peaks = tree.stop();
  const auto device_peak = peaks.own_peak_bytes.find(wirehand::kDeviceChildName);

  int64_t bytes = 0;
  for (const auto& f : scan.files) bytes += f.size;
  out["summary"] = summary_json(summary);
  out["seconds"] = end - start;
  out["bytes"] = bytes;
  out["files"] = scan.files.size();
  out["scan_seconds"] = scanned - start;
  out["transfer_seconds"] = end - scanned;
  out["mb_per_s"] = end > start ? static_cast<double>(bytes) / 1e6 / (end - start) : 0.0;
  put_cpu(out, cpu_start, static_cast<uint64_t>(bytes), peaks.cpu_seconds);
  out["sampler_cpu_seconds"] = peaks.cpu_seconds;
  out["peak_rss_mb"] = peak_rss_mb();
  out["children_peak_rss_mb"] = device_peak == peaks.own_peak_bytes.end() ? -1 : device_peak->second / 1e6;
  out["tree_peak_rss_mib"] = peaks.tree_bytes / (1024.0 * 1024.0);
  // A Stop pressed once the run had ended changed nothing.
  out["stop_to_end_seconds"] = stop_pressed >= 0 && stop_pressed < end ? json(end - stop_pressed) : json(nullptr);
  ok = summary.failed == 0 && summary.errors.empty();
  return out;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0.0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The one-minute load average, or -1.
double load_average() {
  double load[1];
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// Empties the page cache's dirty pages of `folder`'s copy, then removes it, then syncs again.
void remove_synced(const std::string& folder) {
  ::sync();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  ::sync();
}

int run_compare(const bench::Args& args, const std::string& dest, int workers) {
  if (std::filesystem::exists(dest)) {
    std::fprintf(stderr, "transfer: %s exists; give a folder that does not exist yet\n", dest.c_str());
    return 2;
  }
  const int rounds = std::max(1, std::atoi(bench::option(args, "--rounds", "3").c_str()));
  std::filesystem::create_directory(dest);
  std::vector<double> raw_times, engine_times, ratios, raw_cpu, engine_cpu, cpu_ratios;
  for (int round = 0; round < rounds; ++round) {
    json raw, engine;
    bool raw_ok = false, engine_ok = false;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (round % 2 == 0)) {
        raw = raw_run(dest + "/raw", workers, raw_ok);
        remove_synced(dest + "/raw");
      } else {
        engine = engine_run(args, dest + "/engine", workers, engine_ok);
        remove_synced(dest + "/engine");
      }
    }
    if (!raw_ok || !engine_ok) {
      std::fprintf(stderr, "transfer: round %d failed (raw %s, engine %s)\n", round + 1, raw.dump().c_str(),
                   engine.dump().c_str());
      std::filesystem::remove_all(dest);
      return 1;
    }
    const double r = raw["seconds"].get<double>(), e = engine["seconds"].get<double>();
    raw_times.push_back(r);
    engine_times.push_back(e);
    ratios.push_back(r / e);
    const double rc = raw["cpu_seconds_per_gb"].get<double>(), ec = engine["cpu_seconds_per_gb"].get<double>();
    raw_cpu.push_back(rc);
    engine_cpu.push_back(ec);
    cpu_ratios.push_back(rc > 0 ? ec / rc : 0.0);
    json line;
    line["round"] = round + 1;
    line["files"] = engine["files"];
    line["bytes"] = engine["bytes"];
    line["raw_seconds"] = r;
    line["engine_seconds"] = e;
    line["engine_scan_seconds"] = engine["scan_seconds"];
    line["ratio"] = r / e;
    line["raw_cpu_seconds_per_gb"] = rc;
    line["engine_cpu_seconds_per_gb"] = ec;
    line["engine_parent_cpu_seconds"] = engine["parent_cpu_seconds"];
    line["engine_children_cpu_seconds"] = engine["children_cpu_seconds"];
    line["cpu_ratio"] = cpu_ratios.back();
    line["engine_children_peak_rss_mb"] = engine["children_peak_rss_mb"];
    line["load_average"] = load_average();
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dest);
  json out;
  out["rounds"] = rounds;
  out["workers"] = workers;
  out["median_raw_seconds"] = median(raw_times);
  out["median_engine_seconds"] = median(engine_times);
  out["median_ratio"] = median(ratios);
  out["median_raw_cpu_seconds_per_gb"] = median(raw_cpu);
  out["median_engine_cpu_seconds_per_gb"] = median(engine_cpu);
  out["median_cpu_ratio"] = median(cpu_ratios);
  out["load_average"] = load_average();
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

int run_transfer(const bench::Args& args) {
  const std::string dest = bench::option(args, "--dest");
  if (dest.empty()) {
    std::fprintf(stderr,
                 "usage: transfer --dest D [--workers N] [--flatten] [--convert-heic] [--report] [--stop-after S] "
                 "[--raw | --compare [--rounds R]] [--socket PATH]\n");
    return 2;
  }
  if (auto socket = bench::option(args, "--socket"); !socket.empty()) {
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket).c_str(), 1);
  }
  const int workers = std::max(1, std::atoi(bench::option(args, "--workers", "3").c_str()));

  if (bench::flag(args, "--compare")) return run_compare(args, dest, workers);
  bool ok = false;
  const json out = bench::flag(args, "--raw") ? raw_run(dest, workers, ok) : engine_run(args, dest, workers, ok);
  if (!out.empty()) std::printf("%s\n", out.dump().c_str());
  return ok ? 0 : 1;
}

bench::Registrar reg("transfer", &run_transfer);

}  // namespace

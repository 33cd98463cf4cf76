// pull: copies every file of /DCIM of an already running phone (normally varnelo-devsim, found through
// USBMUXD_SOCKET_ADDRESS or --socket PATH) into --dest D, which must not exist yet.
//
//   varnelo-bench pull --dest D            the verified copy: pull_file for each file on one transfer
//                                          session through the device adapter (device child), with
//                                          its checks, sync and publish
//   varnelo-bench pull --dest D --raw      the same files straight through libimobiledevice in this
//                                          process, written without checks or sync
//   varnelo-bench pull --dest D --adapter  the same through the adapter's AFC service on one session,
//                                          written without checks or sync (tells the costs apart)
//   varnelo-bench pull --dest D --compare [--rounds N]
//                                          the three in turn per round (into D/raw, D/adapter, D/pull,
//                                          each removed after its copy, with a sync between them)
//
// Every copy takes the file list from one walk of /DCIM through the adapter made before the clock
// starts, writes to the paths compute_local_path gives (tree layout) and asks for --chunk BYTES per
// read (default 1 MiB). The clock runs from opening the connection to the last file closed. Prints
// {"files", "bytes", "seconds"}; --compare prints the three times and pull/raw as "ratio" per round.
#include "bench.h"

#include <fcntl.h>
#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "device/adapter.h"
#include "transfer/foundations.h"
#include "transfer/paths.h"
#include "transfer/pull.h"
#include "transfer/session.h"

namespace {

namespace fs = std::filesystem;

struct DeviceFile {
  std::string path;
  int64_t size = 0;
};

struct Totals {
  size_t files = 0;
  int64_t bytes = 0;
  double seconds = 0;
};

// Regular files under `folder`, depth first, through the adapter's AFC service.
void list_files(core::AfcConnection& afc, const std::string& folder, std::vector<DeviceFile>* files) {
  const core::Value names = afc.listdir(folder);
  for (const core::Value& name : names.as_list()) {
    if (!name.is_text() || name.as_text() == "." || name.as_text() == "..") continue;
    const std::string path = folder + "/" + name.as_text();
    const core::Value info = afc.stat(path);
    const core::Value* kind = info.get("st_ifmt");
    if (kind == nullptr || !kind->is_text()) continue;
    if (kind->as_text() == "S_IFDIR") {
      list_files(afc, path, files);
    } else if (kind->as_text() == "S_IFREG") {
      files->push_back({path, info.get("st_size")->as_int()});
    }
  }
}

// The adapter's facade with the engine's timing, as the program gives it to the transfer engine.
const copyloom::DeviceAccess& bench_device() {
  static const copyloom::DeviceAccess* device = new copyloom::DeviceAccess{cradlebay::facade()};  // immortal
  return *device;
}

std::vector<DeviceFile> walk_dcim(const std::optional<std::string>& udid) {
  std::vector<DeviceFile> files;
  copyloom::afc_session(bench_device(), udid, core::ConnectionType::usb, nullptr,
                         [&](const std::shared_ptr<core::AfcConnection>& afc) { list_files(*afc, "/DCIM", &files); });
  return files;
}

// A plain output file for the copies without checks: created new, written as the data comes, never
// synced.
class PlainOutput {
 public:
  explicit PlainOutput(const std::string& path) : path_(path) {
    fs::create_directories(fs::path(path).parent_path());
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) throw core::os_error("cannot create " + path, errno);
  }
  ~PlainOutput() { ::close(fd_); }
  PlainOutput(const PlainOutput&) = delete;
  PlainOutput& operator=(const PlainOutput&) = delete;

  void write(const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw core::os_error("writing " + path_, errno);
      data += n;
      size -= static_cast<size_t>(n);
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Runs copy_one(afc, file, local path) for every file on one transfer session, timing it all.
// copy_one returns the bytes it copied.
template <class CopyOne>
Totals copy_on_session(const std::optional<std::string>& udid, const std::vector<DeviceFile>& files,
                       const std::string& dest, CopyOne copy_one) {
  Totals totals;
  const double start = bench::now_seconds();
  copyloom::afc_session(bench_device(), udid, core::ConnectionType::usb, nullptr, [&](const std::shared_ptr<core::AfcConnection>& afc) {
    for (const DeviceFile& file : files) {
      totals.bytes += copy_one(*afc, file, copyloom::compute_local_path(dest, file.path, copyloom::Layout::tree));
      totals.files += 1;
    }
  });
  totals.seconds = bench::now_seconds() - start;
  return totals;
}

Totals verified_copy(const std::optional<std::string>& udid, const std::vector<DeviceFile>& files,
                     const std::string& dest, int64_t chunk) {
  return copy_on_session(udid, files, dest, [chunk](core::AfcConnection& afc, const DeviceFile& file,
                                                    const std::string& local) {
    copyloom::PullOptions options;
    options.chunk = chunk;
    options.expected_size = file.size;
    const copyloom::PullResult result = copyloom::pull_file(
        afc, file.path, local, [](const std::string& line) { std::fprintf(stderr, "pull: %s\n", line.c_str()); },
        options);
    if (!result.ok) throw std::runtime_error(file.path + ": " + result.error.value_or("failed"));
    return file.size;
  });
}

// The middle road, to tell the adapter's share from the checks' and the sync's: the adapter's AFC
// service on one session, each file read in `chunk` requests and written as it comes, no checks, no sync.
Totals adapter_copy(const std::optional<std::string>& udid, const std::vector<DeviceFile>& files,
                    const std::string& dest, int64_t chunk) {
  return copy_on_session(udid, files, dest, [chunk](core::AfcConnection& afc, const DeviceFile& file,
                                                    const std::string& local) {
    PlainOutput out(local);
    int64_t bytes = 0;
    const int64_t handle = afc.fopen(file.path, "r");
    for (std::string data; !(data = afc.fread(handle, chunk)).empty();) {
      out.write(data.data(), data.size());
      bytes += static_cast<int64_t>(data.size());
    }
    afc.fclose(handle);
    return bytes;
  });
}

// The baseline: one lockdown + AFC connection in this process; each file read in `chunk` requests
// and written as it comes, no stat, no count check, no sync, no temporary name.
Totals raw_copy(const std::string& udid, const std::vector<DeviceFile>& files, const std::string& dest,
                int64_t chunk) {
  Totals totals;
  const double start = bench::now_seconds();
  idevice_t device = nullptr;
  afc_client_t afc = nullptr;
  if (idevice_new_with_options(&device, udid.c_str(), IDEVICE_LOOKUP_USBMUX) != IDEVICE_E_SUCCESS)
    throw std::runtime_error("device " + udid + " not found");
  struct Release {
    idevice_t& device;
    afc_client_t& afc;
    ~Release() {
      if (afc) afc_client_free(afc);
      idevice_free(device);
    }
  } release{device, afc};
  if (int rc = afc_client_start_service(device, &afc, "Varnelo"); rc != AFC_E_SUCCESS)
    throw std::runtime_error("starting AFC failed (" + std::to_string(rc) + ")");

  std::vector<char> buffer(static_cast<size_t>(chunk));
  for (const DeviceFile& file : files) {
    PlainOutput out(copyloom::compute_local_path(dest, file.path, copyloom::Layout::tree));
    uint64_t handle = 0;
    if (afc_file_open(afc, file.path.c_str(), AFC_FOPEN_RDONLY, &handle) != AFC_E_SUCCESS)
      throw std::runtime_error("cannot open " + file.path);
    for (;;) {
      uint32_t got = 0;
      if (int rc = afc_file_read(afc, handle, buffer.data(), static_cast<uint32_t>(chunk), &got); rc != AFC_E_SUCCESS)
        throw std::runtime_error("reading " + file.path + " failed (" + std::to_string(rc) + ")");
      if (got == 0) break;
      out.write(buffer.data(), got);
      totals.bytes += got;
    }
    afc_file_close(afc, handle);
    totals.files += 1;
  }
  totals.seconds = bench::now_seconds() - start;
  return totals;
}

void print(const Totals& t) {
  std::printf("{\"files\": %zu, \"bytes\": %lld, \"seconds\": %.3f}\n", t.files, static_cast<long long>(t.bytes),
              t.seconds);
}

int run_pull(const bench::Args& args) {
  const std::string dest = bench::option(args, "--dest");
  if (dest.empty()) {
    std::fprintf(stderr, "usage: varnelo-bench pull --dest D [--raw | --compare [--rounds N]] [--chunk BYTES] "
                         "[--udid ID] [--socket PATH]\n");
    return 2;
  }
  if (fs::exists(dest)) {
    std::fprintf(stderr, "pull: %s exists; give a folder that does not exist yet\n", dest.c_str());
    return 2;
  }
  if (auto socket = bench::option(args, "--socket"); !socket.empty())
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket).c_str(), 1);
  int64_t chunk = std::strtoll(bench::option(args, "--chunk", "1048576").c_str(), nullptr, 10);
  if (chunk <= 0) chunk = copyloom::kDefaultChunk;

  try {
    std::string udid = bench::option(args, "--udid");
    if (udid.empty()) udid = core::device_identifier(copyloom::pick_first_device(bench_device().cradlebay, core::ConnectionType::usb)).value_or("");
    const std::vector<DeviceFile> files = walk_dcim(udid);

    if (bench::flag(args, "--raw")) {
      print(raw_copy(udid, files, dest, chunk));
    } else if (bench::flag(args, "--adapter")) {
      print(adapter_copy(udid, files, dest, chunk));
    } else if (bench::flag(args, "--compare")) {
      const int rounds = std::max(1, std::atoi(bench::option(args, "--rounds", "1").c_str()));
      fs::create_directory(dest);
      for (int round = 0; round < rounds; ++round) {
        // The write-back of one copy must not land in the other's clock.
        const Totals raw = raw_copy(udid, files, dest + "/raw", chunk);
        ::sync();
        fs::remove_all(dest + "/raw");
        ::sync();
        const Totals adapter = adapter_copy(udid, files, dest + "/adapter", chunk);
        ::sync();
        fs::remove_all(dest + "/adapter");
        ::sync();
        const Totals verified = verified_copy(udid, files, dest + "/pull", chunk);
        fs::remove_all(dest + "/pull");
        ::sync();
        std::printf("{\"files\": %zu, \"bytes\": %lld, \"raw_seconds\": %.3f, \"adapter_seconds\": %.3f, "
                    "\"pull_seconds\": %.3f, \"ratio\": %.3f}\n",
                    verified.files, static_cast<long long>(verified.bytes), raw.seconds, adapter.seconds,
                    verified.seconds,
                    raw.seconds > 0 ? verified.seconds / raw.seconds : 0.0);
        std::fflush(stdout);
      }
      fs::remove(dest);
    } else {
      print(verified_copy(udid, files, dest, chunk));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pull: %s\n", core::error_text(e).c_str());
    return 1;
  }
  return 0;
}

bench::Registrar reg("pull", &run_pull);

}  // namespace

// sim-read: reads the whole /DCIM tree of an already running phone (normally varnelo-devsim,
// found through USBMUXD_SOCKET_ADDRESS or --socket PATH) straight through libimobiledevice, with
// --connections N (default 8) lockdown+AFC connections, one per thread, the files split between
// them by size. Prints {"bytes", "seconds", "mb_per_s"}; the clock runs from the first connection
// to the last byte. Options: --udid ID (default: the first device listed), --chunk BYTES (bytes
// asked per afc_file_read, default 1 MiB).
#include "bench.h"

#if __has_include(<libimobiledevice/afc.h>)
#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Connection {
  idevice_t device = nullptr;
  lockdownd_client_t lockdown = nullptr;
  afc_client_t afc = nullptr;
  ~Connection() {
    if (afc) afc_client_free(afc);
    if (lockdown) lockdownd_client_free(lockdown);
    if (device) idevice_free(device);
  }
  // Empty on success, else what failed.
  std::string open(const std::string& udid) {
    if (idevice_new_with_options(&device, udid.c_str(), IDEVICE_LOOKUP_USBMUX) != IDEVICE_E_SUCCESS)
      return "device " + udid + " not found";
    if (int rc = lockdownd_client_new_with_handshake(device, &lockdown, "Varnelo"); rc != LOCKDOWN_E_SUCCESS)
      return "handshake failed (" + std::to_string(rc) + ")";
    lockdownd_service_descriptor_t service = nullptr;
    if (int rc = lockdownd_start_service(lockdown, "com.apple.afc", &service); rc != LOCKDOWN_E_SUCCESS)
      return "starting AFC failed (" + std::to_string(rc) + ")";
    int rc = afc_client_new(device, service, &afc);
    lockdownd_service_descriptor_free(service);
    return rc == AFC_E_SUCCESS ? "" : "AFC client failed (" + std::to_string(rc) + ")";
  }
};

struct File {
  std::string path;
  uint64_t size;
};

// Depth-first walk collecting regular files; false on an AFC error.
bool walk(afc_client_t afc, const std::string& folder, std::vector<File>* files) {
  char** names = nullptr;
  if (afc_read_directory(afc, folder.c_str(), &names) != AFC_E_SUCCESS) return false;
  bool ok = true;
  for (char** name = names; ok && name && *name; ++name) {
    if (std::string(*name) == "." || std::string(*name) == "..") continue;
    std::string path = folder + "/" + *name;
    char** info = nullptr;
    if (afc_get_file_info(afc, path.c_str(), &info) != AFC_E_SUCCESS) {
      ok = false;
      break;
    }
    std::string kind;
    uint64_t size = 0;
    for (char** p = info; p && p[0] && p[1]; p += 2) {
      if (std::string(p[0]) == "st_ifmt") kind = p[1];
      if (std::string(p[0]) == "st_size") size = std::strtoull(p[1], nullptr, 10);
    }
    afc_dictionary_free(info);
    if (kind == "S_IFDIR") ok = walk(afc, path, files);
    else if (kind == "S_IFREG") files->push_back({path, size});
  }
  afc_dictionary_free(names);
  return ok;
}

std::string first_udid() {
  idevice_info_t* list = nullptr;
  int count = 0;
  std::string udid;
  if (idevice_get_device_list_extended(&list, &count) != IDEVICE_E_SUCCESS) return udid;
  for (int i = 0; i < count && udid.empty(); ++i)
    if (list[i]->conn_type == CONNECTION_USBMUXD) udid = list[i]->udid;
  idevice_device_list_extended_free(list);
  return udid;
}

int run_sim_read(const bench::Args& args) {
  int connections = std::max(1, std::atoi(bench::option(args, "--connections", "8").c_str()));
  uint32_t chunk = static_cast<uint32_t>(std::strtoul(bench::option(args, "--chunk", "1048576").c_str(), nullptr, 10));
  if (chunk == 0) chunk = 4u << 20;
  if (auto socket = bench::option(args, "--socket"); !socket.empty())
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket).c_str(), 1);
  std::string udid = bench::option(args, "--udid", "");
  if (udid.empty()) udid = first_udid();
  if (udid.empty()) {
    std::fprintf(stderr, "sim-read: no device (start varnelo-devsim and set USBMUXD_SOCKET_ADDRESS)\n");
    return 1;
  }

  std::vector<File> files;
  {
    Connection lister;
    if (auto error = lister.open(udid); !error.empty()) {
      std::fprintf(stderr, "sim-read: %s\n", error.c_str());
      return 1;
    }
    if (!walk(lister.afc, "/DCIM", &files)) {
      std::fprintf(stderr, "sim-read: walking /DCIM failed\n");
      return 1;
    }
  }
  // Largest first onto the least loaded connection, so the connections finish together.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.size > b.size; });
  std::vector<std::vector<File>> shares(static_cast<size_t>(connections));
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
      Connection c;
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
#endif

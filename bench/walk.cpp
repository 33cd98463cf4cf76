// walk [--read] [--raw]: walks a running phone's /DCIM (normally varnelo-devsim, found through
// USBMUXD_SOCKET_ADDRESS) over one connection, stats every entry and, with --read, reads every regular
// file in 1 MiB requests. Without --raw the work goes through the device adapter (cradlebay::facade():
// select_device("USB"), create_using_usbmux, AfcService, so every request crosses the device child);
// with --raw it goes straight to libimobiledevice in this process, as the baseline.
//
// Walk order, the scanner's: a stack that starts with /DCIM; take the last folder off it, list it, sort
// its names by bytes ("." and ".." dropped), stat each name in that order, push folders as they are met
// and take regular files as they come; links and other types are stat'ed and passed over.
// Digest: SHA-256 over, for each regular file in walk order, its path, a NUL, its stat size in decimal,
// a NUL, and with --read its content. Both ways give the same digest for the same tree.
//
// Prints {"files", "bytes", "seconds", "digest"}: regular files, their bytes (read bytes with --read,
// stat sizes without), and the time from before connecting to after closing.

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench.h"
#include "device/adapter.h"

#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

namespace {

constexpr int64_t kChunk = 1 << 20;

struct EntryInfo {
  std::string kind;  // "S_IFDIR", "S_IFREG", ...
  int64_t size = 0;
};

// One connection's three operations; each throws std::runtime_error on a device failure.
class WalkDevice {
 public:
  virtual ~WalkDevice() = default;
  virtual std::vector<std::string> listdir(const std::string& path) = 0;
  virtual EntryInfo stat(const std::string& path) = 0;
  // Reads the whole file in kChunk requests, handing each piece to sink; returns the bytes read.
  virtual int64_t read(const std::string& path, const std::function<void(std::string_view)>& sink) = 0;
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, digest, &length);
    std::string out;
    char byte[3];
    for (unsigned int i = 0; i < length; ++i) {
      std::snprintf(byte, sizeof byte, "%02x", digest[i]);
      out += byte;
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

struct WalkTotals {
  int64_t files = 0;
  int64_t bytes = 0;
  std::string digest;
};

WalkTotals walk_dcim(WalkDevice& device, bool read) {
  WalkTotals totals;
  Sha256 sha;
  std::vector<std::string> stack{"/DCIM"};
  while (!stack.empty()) {
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    std::vector<std::string> names = device.listdir(folder);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const std::string path = folder + "/" + name;
      const EntryInfo info = device.stat(path);
      if (info.kind == "S_IFDIR") {
        stack.push_back(path);
        continue;
      }
      if (info.kind != "S_IFREG") continue;
      ++totals.files;
      sha.update(path);
      sha.update(std::string_view("\0", 1));
      sha.update(std::to_string(info.size));
      sha.update(std::string_view("\0", 1));
      if (read) totals.bytes += device.read(path, [&](std::string_view piece) { sha.update(piece); });
      else totals.bytes += info.size;
    }
  }
  totals.digest = sha.hex();
  return totals;
}

bool is_dot(std::string_view name) { return name == "." || name == ".."; }

// Through the adapter: one lockdown client and its AFC service, that is one device child.
class AdapterDevice final : public WalkDevice {
 public:
  AdapterDevice() {
    const core::Cradlebay bay = cradlebay::facade();
    const auto entry = bay.select_device("USB");
    if (!entry) throw std::runtime_error("no USB device (start varnelo-devsim and set USBMUXD_SOCKET_ADDRESS)");
    lockdown_ = bay.create_using_usbmux({entry->serial, entry->serial, "USB", 15});
    afc_ = bay.AfcService(lockdown_);
  }
  ~AdapterDevice() override {
    afc_->close();
    lockdown_->close();
  }

  std::vector<std::string> listdir(const std::string& path) override {
    const core::Value names = afc_->listdir(path);
    std::vector<std::string> out;
    for (const auto& name : names.as_list())
      if (!is_dot(name.as_text())) out.push_back(name.as_text());
    return out;
  }
  EntryInfo stat(const std::string& path) override {
    const core::Value st = afc_->stat(path);
    EntryInfo info;
    if (const core::Value* kind = st.get("st_ifmt"); kind && kind->is_text()) info.kind = kind->as_text();
    if (const core::Value* size = st.get("st_size"); size && size->is_int()) info.size = size->as_int();
    else if (size && size->is_text()) info.size = std::strtoll(size->as_text().c_str(), nullptr, 10);
    return info;
  }
  int64_t read(const std::string& path, const std::function<void(std::string_view)>& sink) override {
    const int64_t handle = afc_->fopen(path, "r");
    int64_t total = 0;
    for (;;) {
      const std::string piece = afc_->fread(handle, kChunk);
      if (piece.empty()) break;
      total += static_cast<int64_t>(piece.size());
      sink(piece);
    }
    afc_->fclose(handle);
    return total;
  }

 private:
  std::shared_ptr<core::LockdownConnection> lockdown_;
  std::shared_ptr<core::AfcConnection> afc_;
};

// Straight on libimobiledevice: the same handshake and service as the device child makes.
class RawDevice final : public WalkDevice {
 public:
  RawDevice() {
    idevice_info_t* list = nullptr;
    int count = 0;
    std::string udid;
    if (idevice_get_device_list_extended(&list, &count) == IDEVICE_E_SUCCESS) {
      for (int i = 0; i < count && udid.empty(); ++i)
        if (list[i]->conn_type == CONNECTION_USBMUXD) udid = list[i]->udid;
      idevice_device_list_extended_free(list);
    }
    if (udid.empty()) throw std::runtime_error("no USB device (start varnelo-devsim and set USBMUXD_SOCKET_ADDRESS)");
    check(idevice_new_with_options(&device_, udid.c_str(), IDEVICE_LOOKUP_USBMUX), "idevice_new_with_options");
    check(lockdownd_client_new_with_handshake(device_, &lockdown_, "Varnelo"), "lockdownd handshake");
    lockdownd_service_descriptor_t service = nullptr;
    check(lockdownd_start_service(lockdown_, "com.apple.afc", &service), "lockdownd_start_service");
    const int rc = afc_client_new(device_, service, &afc_);
    lockdownd_service_descriptor_free(service);
    check(rc, "afc_client_new");
  }
  ~RawDevice() override {
    if (afc_) afc_client_free(afc_);
    if (lockdown_) lockdownd_client_free(lockdown_);
    if (device_) idevice_free(device_);
  }

  std::vector<std::string> listdir(const std::string& path) override {
    char** names = nullptr;
    check(afc_read_directory(afc_, path.c_str(), &names), "afc_read_directory");
    std::vector<std::string> out;
    for (char** name = names; name && *name; ++name)
      if (!is_dot(*name)) out.emplace_back(*name);
    afc_dictionary_free(names);
    return out;
  }
  EntryInfo stat(const std::string& path) override {
    char** pairs = nullptr;
    check(afc_get_file_info(afc_, path.c_str(), &pairs), "afc_get_file_info");
    EntryInfo info;
    for (char** p = pairs; p && p[0] && p[1]; p += 2) {
      if (std::strcmp(p[0], "st_ifmt") == 0) info.kind = p[1];
      else if (std::strcmp(p[0], "st_size") == 0) info.size = std::strtoll(p[1], nullptr, 10);
    }
    afc_dictionary_free(pairs);
    return info;
  }
  int64_t read(const std::string& path, const std::function<void(std::string_view)>& sink) override {
    uint64_t handle = 0;
    check(afc_file_open(afc_, path.c_str(), AFC_FOPEN_RDONLY, &handle), "afc_file_open");
    std::vector<char> buffer(static_cast<size_t>(kChunk));
    int64_t total = 0;
    for (;;) {
      uint32_t got = 0;
      check(afc_file_read(afc_, handle, buffer.data(), static_cast<uint32_t>(kChunk), &got), "afc_file_read");
      if (got == 0) break;
      total += got;
      sink(std::string_view(buffer.data(), got));
    }
    afc_file_close(afc_, handle);
    return total;
  }

 private:
  static void check(int rc, const char* what) {
    if (rc != 0) throw std::runtime_error(std::string(what) + " failed (" + std::to_string(rc) + ")");
  }
  idevice_t device_ = nullptr;
  lockdownd_client_t lockdown_ = nullptr;
  afc_client_t afc_ = nullptr;
};

int run_walk(const bench::Args& args) {
  const bool read = bench::flag(args, "--read");
  const bool raw = bench::flag(args, "--raw");
  try {
    const double start = bench::now_seconds();
    WalkTotals totals;
    {
      std::unique_ptr<WalkDevice> device;
      if (raw) {
        device = std::make_unique<RawDevice>();
      } else {
        device = std::make_unique<AdapterDevice>();
      }
      totals = walk_dcim(*device, read);
    }
    const double seconds = bench::now_seconds() - start;
    nlohmann::ordered_json out;
    out["files"] = totals.files;
    out["bytes"] = totals.bytes;
    out["seconds"] = seconds;
    out["digest"] = totals.digest;
    std::printf("%s\n", out.dump().c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "walk: %s\n", e.what());
    return 1;
  }
}

bench::Registrar reg("walk", &run_walk);

}  // namespace


// One simulated device's live state, shared by the connection threads that serve it.
#pragma once

#include "config.h"
#include "served_tree.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace devsim {

// The HostID of the pair record a paired device starts with, and the host's system BUID.
inline constexpr char kPairedHostId[] = "5B0B5F23-6E42-4A42-9C1E-7A7F0C3D2E11";
inline constexpr char kSystemBuid[] = "A1C4E0B2-3D5F-4E6A-8B7C-9D0E1F2A3B4C";

// A bandwidth limit shared by every connection of a device: each send books its time on one
// device-wide clock and sleeps until its bytes would have passed. Thread-safe.
class Shaper {
 public:
  explicit Shaper(double bytes_per_second) : rate_(bytes_per_second) {}
  void pass(size_t bytes);

 private:
  const double rate_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point next_free_{};  // guarded by mu_
};

struct MuxEntry {
  uint32_t id = 0;
  Transport transport = Transport::usb;
};

struct Device {
  explicit Device(DeviceConfig cfg);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const DeviceConfig config;
  const ServedTree tree;
  Shaper shaper;
  std::string network_ip;  // "127.x.y.z" for a device served over the network, else empty

  // Faults that match this request; the first rule of each kind wins.
  std::vector<const FaultRule*> faults_for(FaultOp op, const std::string& afc_path) const;

  // Registers a connection so a detach can cut it; false when the device is detached.
  bool track(int fd);
  void untrack(int fd);

  // Lets every request a stall fault holds go on, for good: from now on the device's stall faults
  // fire no more. Thread-safe; repeating it is harmless.
  void release_stalls();
  bool stalls_released() const { return released_.load(); }
  // Readable once release_stalls() was called; a held request waits on it beside its connection.
  int release_fd() const { return release_fd_; }

  // State below is guarded by mu.
  std::mutex mu;
  bool attached = true;
  std::vector<MuxEntry> entries;           // mux identities while attached
  std::set<int> live_fds;                  // connections to cut on detach
  std::set<uint16_t> usb_afc_ports;        // issued by StartService, not yet connected
  std::optional<std::string> pair_record;  // what ReadPairRecord answers (a plist), if any
  std::set<std::string> trusted_hosts;     // HostIDs StartService accepts
  std::map<std::string, uint64_t> changes; // per canonical path: how often the file "changed"
  std::string last_label;                  // Label of the latest lockdown request
  int stalled_requests = 0;                // AFC requests a stall fault holds unanswered now
  int unlisted = 0;                        // device listings answered without it since its last detach
  uint16_t next_port = 49152;

 private:
  std::atomic<bool> released_{false};
  int release_fd_ = -1;  // an eventfd, written once by release_stalls()
};

// Keeps a connection registered with its device for the scope of a session.
class TrackedConnection {
 public:
  TrackedConnection(Device& device, int fd) : device_(device), fd_(fd), ok_(device.track(fd)) {}
  ~TrackedConnection() {
    if (ok_) device_.untrack(fd_);
  }
  TrackedConnection(const TrackedConnection&) = delete;
  TrackedConnection& operator=(const TrackedConnection&) = delete;
  bool ok() const { return ok_; }

 private:
  Device& device_;
  int fd_;
  bool ok_;
};

}  // namespace devsim

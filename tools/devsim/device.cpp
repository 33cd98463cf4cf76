/*
 * Holds what all connections to one simulated device share: bandwidth, pairing state, live sockets
 * and the release of stalled requests. Connections run in parallel, so this state is guarded by
 * mutexes or atomics, while the fault rules are only read.
 */
#include "device.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace devsim {

void Shaper::pass(size_t bytes) {
  if (rate_ <= 0 || bytes == 0) return;
  auto cost = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / rate_));
  std::chrono::steady_clock::time_point done;
  {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    // Reserves the next free slot on the shared link; idle time is not saved up. At 10 MB/s, two
    // replies of 1 MB that start together finish after 0.1 and 0.2 seconds.
    next_free_ = std::max(next_free_, now) + cost;
    done = next_free_;
  }
  std::this_thread::sleep_until(done);
}

namespace {
std::string make_pair_record(bool with_host_id) {
  Plist record(plist_new_dict());
  if (with_host_id) plist_dict_set_item(record.get(), "HostID", plist_new_string(kPairedHostId));
  plist_dict_set_item(record.get(), "SystemBUID", plist_new_string(kSystemBuid));
  return to_xml(record.get());
}
}  // namespace

Device::Device(DeviceConfig cfg)
    : config(std::move(cfg)), tree(config.dcim), shaper(config.bandwidth_bytes_per_s) {
  release_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (release_fd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  switch (config.pairing) {
    case Pairing::paired:
    case Pairing::invalid_host_id:
      pair_record = make_pair_record(true);
      trusted_hosts.insert(kPairedHostId);
      break;
    case Pairing::no_host_id:
      pair_record = make_pair_record(false);
      break;
    default:
      break;
  }
}

Device::~Device() { close(release_fd_); }

void Device::release_stalls() {
  // Set before the wake-up, so a woken session that handles its request again already sees the
  // stalls as released.
  released_.store(true);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(release_fd_, &one, sizeof one);
}

std::vector<const FaultRule*> Device::faults_for(FaultOp op, const std::string& afc_path) const {
  std::vector<const FaultRule*> out;
  for (const auto& rule : config.faults)
    if (rule.matches(op, afc_path)) out.push_back(&rule);
  return out;
}

bool Device::track(int fd) {
  std::lock_guard lock(mu);
  // Checked under the same lock as the insert, so no socket is added once the device is detached.
  if (!attached) return false;
  live_fds.insert(fd);
  return true;
}

void Device::untrack(int fd) {
  std::lock_guard lock(mu);
  live_fds.erase(fd);
}

}  // namespace devsim

// The simulated usbmux daemon: one Unix socket, one or more devices behind it.
//
// Every accepted connection gets its own detached thread, which speaks usbmux and then, after a
// Connect, lockdown or AFC on the same socket. Devices
// served over the network also listen on TCP at 127.x.y.z:62078, as libimobiledevice connects to
// a network device's address directly. Attach and detach may be called from any thread.
#pragma once

#include "config.h"
#include "device.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devsim {

class Simulator {
 public:
  // Opens each device's served folder; throws std::runtime_error.
  explicit Simulator(Config config);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds and listens on the Unix socket and the network devices' TCP addresses; throws.
  void bind();
  int listen_fd() const { return listen_fd_; }
  // Accepts one waiting usbmux client and serves it on a new thread.
  void accept_one();
  // Removes the socket file (only if it is still the socket this process bound).
  void remove_socket();
  // Starts the timers of devices configured to detach (and attach again) on their own.
  void start_timers();

  // "all" or a UDID; false when nothing matched. A detach cuts the device's connections.
  bool detach(const std::string& who);
  bool attach(const std::string& who);
  // "all" or a UDID; false when nothing matched. The requests its stall faults hold are answered,
  // and those faults fire no more.
  bool release(const std::string& who);

  // Issues a port for one AFC connection to the device; 0 when none could be made.
  uint16_t start_afc_service(Device& device, Transport transport);

  // Label of the latest lockdown request to the device; nullopt for an unknown UDID.
  std::optional<std::string> last_label(const std::string& udid);
  // How many AFC requests of the device a stall fault holds now; nullopt for an unknown UDID.
  std::optional<int> stalled_requests(const std::string& udid);
  // How many device listings were answered without the device since it was last detached (each is a
  // client that looked for it in vain); nullopt for an unknown UDID.
  std::optional<int> unlisted(const std::string& udid);

  bool verbose() const { return config_.verbose; }

 private:
  struct Listener;

  void serve_mux(int fd);
  void serve_listen(int fd, uint32_t tag);
  void serve_network_lockdown(Device& device);
  bool set_attached(Device& device, bool attached);
  void send_event(plist_t message);
  Device* device_by_udid(const std::string& udid);
  Device* device_by_mux_id(uint32_t id, Transport* transport);

  Config config_;
  std::vector<std::unique_ptr<Device>> devices_;
  int listen_fd_ = -1;
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;

  // State below is guarded by mu_ (taken before any Device::mu).
  std::mutex mu_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  uint32_t next_mux_id_ = 1;
};

// The per-protocol sessions; each returns when the connection ends.
void serve_lockdown(Simulator& sim, Device& device, int fd, Transport transport);
void serve_afc(Device& device, int fd);

}  // namespace devsim

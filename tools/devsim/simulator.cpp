/*
 * Plays the usbmux daemon on a Unix socket and connects its clients to the lockdown and AFC
 * services of the simulated devices. The owner calls bind(), then start_timers(), then
 * accept_one() when the listening socket is readable; each client gets a detached thread running
 * serve_mux(). StartService reserves a port through start_afc_service(), and for USB a later
 * Connect uses it up to reach AFC. set_attached() switches devices on and off and tells the
 * clients registered by serve_listen(). Where both locks are held, mu_ comes before a device's mu.
 * Detached threads refer to the simulator and its devices, which must outlive them.
 */
#include "simulator.h"

#include "plist_io.h"
#include "wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

namespace devsim {
namespace {

constexpr uint16_t kLockdownPort = 62078;
// Bounds the whole packet, header included, before its body is allocated.
constexpr uint32_t kMaxMuxPacket = 1 << 20;

// usbmux result numbers.
constexpr uint64_t kResultOk = 0;
constexpr uint64_t kResultBadCommand = 1;
// Answers an unknown DeviceID, but also a Connect to a network entry or without a port, and pair
// record requests that can't be met. Connection refused is kept for a known USB device with
// nothing on the port.
constexpr uint64_t kResultBadDevice = 2;
constexpr uint64_t kResultConnRefused = 3;

// Sent and received as it lies in memory, in host byte order, unlike lockdown's big-endian length.
// The length field counts these 16 bytes too.
struct MuxHeader {
  uint32_t length;
  uint32_t version;
  uint32_t message;
  uint32_t tag;
};
static_assert(sizeof(MuxHeader) == 16);

// A 500-byte XML text gives a length of 516. Without flags the write may block until the client
// reads; with MSG_DONTWAIT a full socket buffer makes it fail.
bool send_mux(int fd, uint32_t tag, plist_t message, int flags = 0) {
  std::string xml = to_xml(message);
  MuxHeader header{static_cast<uint32_t>(sizeof(MuxHeader) + xml.size()), 1, 8, tag};
  if (flags == 0) {
    struct iovec iov[2] = {{&header, sizeof header}, {xml.data(), xml.size()}};
    return write_vec(fd, iov, 2);
  }
  // Events to a listener must never block the sender: all or nothing.
  std::string packet(reinterpret_cast<const char*>(&header), sizeof header);
  packet += xml;
  // A partial send counts as failure, and the client's stream then ends inside a packet, so the
  // caller has to give the connection up.
  return send(fd, packet.data(), packet.size(), flags | MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size());
}

// Echoing the request's tag lets the client match the answer to its question.
bool send_result(int fd, uint32_t tag, uint64_t number) {
  Plist reply(plist_new_dict());
  plist_dict_set_item(reply.get(), "MessageType", plist_new_string("Result"));
  plist_dict_set_item(reply.get(), "Number", plist_new_uint(number));
  return send_mux(fd, tag, reply.get());
}

// A device on both transports is described once for each, with different DeviceIDs but the same
// SerialNumber.
Plist properties(const Device& device, const MuxEntry& entry) {
  Plist props(plist_new_dict());
  plist_t p = props.get();
  plist_dict_set_item(p, "DeviceID", plist_new_uint(entry.id));
  plist_dict_set_item(p, "SerialNumber", plist_new_string(device.config.udid.c_str()));
  if (entry.transport == Transport::usb) {
    plist_dict_set_item(p, "ConnectionType", plist_new_string("USB"));
    plist_dict_set_item(p, "ConnectionSpeed", plist_new_uint(480000000));
    plist_dict_set_item(p, "LocationID", plist_new_uint(0x01100000 + entry.id));
    plist_dict_set_item(p, "ProductID", plist_new_uint(0x12A8));
  } else {
    // A BSD sockaddr_in: length, family, port, address; libimobiledevice connects to it directly.
    unsigned char address[16] = {16, 2, kLockdownPort >> 8, kLockdownPort & 0xFF};
    // Bytes 2 and 3 already hold port 62078 in network order, 0xF2 0x7E. The address goes into
    // bytes 4 to 7, and the last eight stay zero.
    inet_pton(AF_INET, device.network_ip.c_str(), address + 4);
    plist_dict_set_item(p, "ConnectionType", plist_new_string("Network"));
    plist_dict_set_item(p, "NetworkAddress", plist_new_data(reinterpret_cast<char*>(address), sizeof address));
    plist_dict_set_item(p, "EscapedFullServiceName",
                        plist_new_string(("a4:83:e7:12:34:56@" + device.network_ip + "._apple-mobdev2._tcp.local").c_str()));
  }
  return props;
}

// The caller holds device.mu, since entry usually sits in device.entries, which a detach clears.
Plist attached_message(const Device& device, const MuxEntry& entry) {
  Plist message(plist_new_dict());
  plist_dict_set_item(message.get(), "MessageType", plist_new_string("Attached"));
  plist_dict_set_item(message.get(), "DeviceID", plist_new_uint(entry.id));
  plist_dict_set_item(message.get(), "Properties", properties(device, entry).release());
  return message;
}

// Binds a TCP listener at ip:port; -1 with errno on failure.
int tcp_listener(const std::string& ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Allows binding while old connections on the same address and port are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    // close may overwrite errno, which the caller puts in its error message.
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// An exception that leaves a thread's function ends the whole process, so it is caught and printed
// here, and only this one task stops.
void start_detached(std::function<void()> body) {
  std::thread([body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "varnelo-devsim: %s\n", e.what());
    }
  }).detach();
}

}  // namespace

// Shared between the thread in serve_listen and the senders of events; dead is read and set under
// mu_.
struct Simulator::Listener {
  int fd;
  bool dead = false;
};

Simulator::Simulator(Config config) : config_(std::move(config)) {
  // Each device has its own allocation, so its address stays the same while devices_ grows and
  // threads can keep references to it.
  for (auto& device : config_.devices) devices_.push_back(std::make_unique<Device>(std::move(device)));
  config_.devices.clear();
  for (auto& device : devices_)
    for (Transport t : device->config.transports) device->entries.push_back({next_mux_id_++, t});
}

Simulator::~Simulator() {
  if (listen_fd_ >= 0) close(listen_fd_);
}

void Simulator::bind() {
  const std::string& path = config_.socket_path;
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path that fills it completely is already too
  // long.
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    throw std::runtime_error("socket path must be 1 to " + std::to_string(sizeof addr.sun_path - 1) + " bytes");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  struct stat st {};
  // lstat looks at the entry itself, so a link at this path is refused as not being a socket, and
  // nothing but a socket is ever unlinked below.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(path + " exists and is not a socket");
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket file outlives its process and would make the bind fail. If connecting works,
    // someone still serves it and it is left alone; otherwise it is a leftover and is removed.
    bool live = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(probe);
    if (live) throw std::runtime_error(path + " is served by another process");
    unlink(path.c_str());
  }
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 128) != 0)
    throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
  // Remembers which file this process created, so that remove_socket() can recognise it.
  if (lstat(path.c_str(), &st) == 0) {
    socket_dev_ = st.st_dev;
    socket_ino_ = st.st_ino;
  }

  // A network device listens for lockdown on its own loopback address, port 62078.
  std::random_device seed;
  std::mt19937 random(seed());
  for (auto& owned : devices_) {
    Device& device = *owned;
    bool network = false;
    for (Transport t : device.config.transports) network = network || t == Transport::network;
    if (!network) continue;
    int fd = -1;
    for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
      device.network_ip = "127." + std::to_string(100 + random() % 150) + "." + std::to_string(random() % 256) +
                          "." + std::to_string(1 + random() % 254);
      fd = tcp_listener(device.network_ip, kLockdownPort);
    }
    if (fd < 0) throw std::runtime_error(std::string("cannot listen for the network device: ") + std::strerror(errno));
    start_detached([this, &device, fd] {
      for (;;) {
        int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
          // These errors concern a single accept call, so the loop goes on; another error ends
          // lockdown over the network for this device.
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        start_detached([this, &device, conn] {
          serve_lockdown(*this, device, conn, Transport::network);
          close(conn);
        });
      }
    });
  }
}

void Simulator::remove_socket() {
  struct stat st {};
  // If another process has put its own socket at this path meanwhile, device and inode differ and
  // the file stays.
  if (lstat(config_.socket_path.c_str(), &st) == 0 && st.st_dev == socket_dev_ && st.st_ino == socket_ino_)
    unlink(config_.socket_path.c_str());
}

void Simulator::accept_one() {
  int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  // The client may have gone between poll and accept; the main loop simply carries on.
  if (fd < 0) return;
  start_detached([this, fd] {
    serve_mux(fd);
    close(fd);
  });
}

// Counts from this call. The reattach delay starts at the detach, so detach_after 2 and
// reattach_after 3 bring the device back after about 5 seconds. Without detach_after,
// reattach_after has no effect.
void Simulator::start_timers() {
  for (auto& owned : devices_) {
    Device& device = *owned;
    if (!device.config.detach_after) continue;
    start_detached([this, &device] {
      std::this_thread::sleep_for(std::chrono::duration<double>(*device.config.detach_after));
      set_attached(device, false);
      if (!device.config.reattach_after) return;
      std::this_thread::sleep_for(std::chrono::duration<double>(*device.config.reattach_after));
      set_attached(device, true);
    });
  }
}

// Returns whether a device matched, not whether its state changed, so detaching a detached device
// still gives true. attach() works the same way.
bool Simulator::detach(const std::string& who) {
  bool any = false;
  for (auto& device : devices_)
    if (who == "all" || who == device->config.udid) {
      set_attached(*device, false);
      any = true;
    }
  return any;
}

bool Simulator::attach(const std::string& who) {
  bool any = false;
  for (auto& device : devices_)
    if (who == "all" || who == device->config.udid) {
      set_attached(*device, true);
      any = true;
    }
  return any;
}

bool Simulator::release(const std::string& who) {
  bool any = false;
  for (auto& device : devices_)
    if (who == "all" || who == device->config.udid) {
      device->release_stalls();
      any = true;
    }
  return any;
}

bool Simulator::set_attached(Device& device, bool attached) {
  // Held until the events are sent, so listeners see changes in the order they happened, and mux
  // ids are given out one at a time.
  std::lock_guard lock(mu_);
  std::lock_guard device_lock(device.mu);
  // A repeated detach or attach must not send its events twice or add a second set of entries.
  if (device.attached == attached) return false;
  device.attached = attached;
  if (attached) {
    // A device that comes back gets new mux identities, as a replugged phone does.
    for (Transport t : device.config.transports) {
      // The counter only goes up here, so a client still using an id from before the detach finds
      // no device and can't reach the new entry by mistake.
      device.entries.push_back({next_mux_id_++, t});
      send_event(attached_message(device, device.entries.back()).get());
    }
  } else {
    // shutdown wakes threads blocked on these connections but leaves closing to the thread that
    // owns each descriptor, so its number can't be reused under that thread.
    for (int fd : device.live_fds) shutdown(fd, SHUT_RDWR);
    // Ports issued before the detach are void: a Connect after the reattach needs a new
    // StartService.
    device.usb_afc_ports.clear();
    device.unlisted = 0;
    // The entries are cleared only after this loop, because each Detached message needs its id.
    for (const auto& entry : device.entries) {
      Plist message(plist_new_dict());
      plist_dict_set_item(message.get(), "MessageType", plist_new_string("Detached"));
      plist_dict_set_item(message.get(), "DeviceID", plist_new_uint(entry.id));
      send_event(message.get());
    }
    device.entries.clear();
  }
  if (config_.verbose)
    std::fprintf(stderr, "varnelo-devsim: %s %s\n", device.config.udid.c_str(), attached ? "attached" : "detached");
  return true;
}

// Called with mu_ held. A listener that can't take a whole message is marked dead and hung up on,
// not erased; serve_listen removes it when its wait ends.
void Simulator::send_event(plist_t message) {
  for (auto& listener : listeners_) {
    if (listener->dead) continue;
    if (!send_mux(listener->fd, 0, message, MSG_DONTWAIT)) {
      listener->dead = true;
      shutdown(listener->fd, SHUT_RDWR);
    }
  }
}

// Takes no lock: nothing here changes devices_ after the constructor, and the udid is constant.
Device* Simulator::device_by_udid(const std::string& udid) {
  for (auto& device : devices_)
    if (device->config.udid == udid) return device.get();
  return nullptr;
}

// Entries exist only while a device is attached, so the id of a detached device finds nothing.
// transport is written only on a match, and the returned pointer stays valid after the lock is
// gone because devices are not removed.
Device* Simulator::device_by_mux_id(uint32_t id, Transport* transport) {
  for (auto& device : devices_) {
    std::lock_guard lock(device->mu);
    for (const auto& entry : device->entries)
      if (entry.id == id) {
        *transport = entry.transport;
        return device.get();
      }
  }
  return nullptr;
}

std::optional<std::string> Simulator::last_label(const std::string& udid) {
  Device* device = device_by_udid(udid);
  if (!device) return std::nullopt;
  std::lock_guard lock(device->mu);
  return device->last_label;
}

std::optional<int> Simulator::stalled_requests(const std::string& udid) {
  Device* device = device_by_udid(udid);
  if (!device) return std::nullopt;
  std::lock_guard lock(device->mu);
  return device->stalled_requests;
}

std::optional<int> Simulator::unlisted(const std::string& udid) {
  Device* device = device_by_udid(udid);
  if (!device) return std::nullopt;
  std::lock_guard lock(device->mu);
  return device->unlisted;
}

// Over USB no socket is opened: the number, from 49152 to 65000, is only noted, and Connect takes
// it later. Over the network a real listener is opened on the device's address. 0 means failure on
// either path.
uint16_t Simulator::start_afc_service(Device& device, Transport transport) {
  if (transport == Transport::usb) {
    std::lock_guard lock(device.mu);
    if (!device.attached) return 0;
    uint16_t port = device.next_port;
    device.next_port = port >= 65000 ? 49152 : port + 1;
    device.usb_afc_ports.insert(port);
    return port;
  }
  // Port 0 lets the kernel choose a free one, which getsockname then reads back. That must happen
  // before the thread starts, since the thread closes fd.
  int fd = tcp_listener(device.network_ip, 0);
  if (fd < 0) return 0;
  struct sockaddr_in addr {};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  start_detached([&device, fd] {
    // One connection per started service, as on a phone; a client that never comes is given 30 s.
    struct pollfd pfd {fd, POLLIN, 0};
    int conn = poll(&pfd, 1, 30000) == 1 ? accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    // Closed as soon as one client is accepted or the wait is over, so a second client can't
    // connect to the same service.
    close(fd);
    if (conn < 0) return;
    serve_afc(device, conn);
    close(conn);
  });
  return ntohs(addr.sin_port);
}

void Simulator::serve_listen(int fd, uint32_t tag) {
  auto listener = std::make_shared<Listener>(Listener{fd});
  {
    // Sending the current devices and joining listeners_ happen under one lock that set_attached()
    // also takes. A change is therefore either part of this first list or arrives as an event,
    // never lost and never reported twice.
    std::lock_guard lock(mu_);
    if (!send_result(fd, tag, kResultOk)) return;
    for (auto& device : devices_) {
      std::lock_guard device_lock(device->mu);
      for (const auto& entry : device->entries) send_mux(fd, 0, attached_message(*device, entry).get());
    }
    listeners_.push_back(listener);
  }
  wait_for_hangup(fd);
  std::lock_guard lock(mu_);
  // The connection is closed only after this returns, so no event can go to a descriptor number
  // that has been reused.
  std::erase(listeners_, listener);
}

// A client may send many requests on one connection, but Listen and Connect take it over for good,
// so those branches return. The thread that called this closes fd.
void Simulator::serve_mux(int fd) {
  for (;;) {
    MuxHeader header{};
    if (!read_exact(fd, &header, sizeof header)) return;
    // A length below 16 would wrap around in the subtraction that follows and ask for a huge body;
    // exactly 16 means an empty one.
    if (header.length < sizeof header || header.length > kMaxMuxPacket) return;
    std::string body(header.length - sizeof header, '\0');
    if (!read_exact(fd, body.data(), body.size())) return;
    // Only the plist protocol is spoken; a binary-protocol client is hung up on.
    if (header.version != 1 || header.message != 8) return;
    Plist request = parse_plist(body.data(), body.size());
    // A body that does not parse gives a null node and so no type, and is answered as a bad
    // command with the connection kept open.
    auto type = dict_string(request.get(), "MessageType");
    if (!type) {
      if (!send_result(fd, header.tag, kResultBadCommand)) return;
      continue;
    }
    if (config_.verbose) std::fprintf(stderr, "varnelo-devsim: usbmux %s\n", type->c_str());

    if (*type == "ListDevices") {
      Plist reply(plist_new_dict());
      plist_t list = plist_new_array();
      for (auto& device : devices_) {
        std::lock_guard lock(device->mu);
        // A detached device has no entries, so it adds nothing to the list and is counted as
        // unlisted instead.
        for (const auto& entry : device->entries) plist_array_append_item(list, attached_message(*device, entry).release());
        if (!device->attached) ++device->unlisted;
      }
      plist_dict_set_item(reply.get(), "DeviceList", list);
      if (!send_mux(fd, header.tag, reply.get())) return;
    } else if (*type == "Listen") {
      serve_listen(fd, header.tag);
      return;
    } else if (*type == "Connect") {
      Transport transport = Transport::usb;
      auto id = dict_uint(request.get(), "DeviceID");
      auto port_field = dict_uint(request.get(), "PortNumber");
      Device* device = id ? device_by_mux_id(static_cast<uint32_t>(*id), &transport) : nullptr;
      // A network entry can't be reached through the mux; its client connects to the advertised
      // NetworkAddress itself.
      if (!device || transport != Transport::usb || !port_field) {
        if (!send_result(fd, header.tag, kResultBadDevice)) return;
        continue;
      }
      // The port arrives in network byte order inside the integer.
      uint16_t port = ntohs(static_cast<uint16_t>(*port_field));
      bool afc = false;
      {
        std::lock_guard lock(device->mu);
        // The erase both checks the port and uses it up under the lock, so of two clients asking
        // for the same port only one gets through.
        afc = device->usb_afc_ports.erase(port) > 0;
      }
      if (port != kLockdownPort && !afc) {
        if (!send_result(fd, header.tag, kResultConnRefused)) return;
        continue;
      }
      // This is the last mux packet on the connection: from here the same socket carries the bytes
      // of the chosen service.
      if (!send_result(fd, header.tag, kResultOk)) return;
      if (afc) serve_afc(*device, fd);
      else serve_lockdown(*this, *device, fd, Transport::usb);
      return;
    } else if (*type == "ReadPairRecord") {
      Device* device = device_by_udid(dict_string(request.get(), "PairRecordID").value_or(""));
      std::optional<std::string> record;
      if (device) {
        std::lock_guard lock(device->mu);
        // Copied under the lock and sent after it is released, so a client that reads slowly does
        // not hold up the device.
        record = device->pair_record;
      }
      if (!record) {
        if (!send_result(fd, header.tag, kResultBadDevice)) return;
        continue;
      }
      Plist reply(plist_new_dict());
      plist_dict_set_item(reply.get(), "PairRecordData", plist_new_data(record->data(), record->size()));
      if (!send_mux(fd, header.tag, reply.get())) return;
    } else if (*type == "SavePairRecord" || *type == "DeletePairRecord") {
      Device* device = device_by_udid(dict_string(request.get(), "PairRecordID").value_or(""));
      plist_t data = plist_dict_get_item(request.get(), "PairRecordData");
      // Stays in place for an unknown device and for a save whose PairRecordData is missing or not
      // data.
      uint64_t result = kResultBadDevice;
      if (device && *type == "DeletePairRecord") {
        std::lock_guard lock(device->mu);
        // Deleting succeeds even if there was no record.
        device->pair_record.reset();
        result = kResultOk;
      } else if (device && data && plist_get_node_type(data) == PLIST_DATA) {
        char* bytes = nullptr;
        uint64_t length = 0;
        plist_get_data_val(data, &bytes, &length);
        std::lock_guard lock(device->mu);
        // The bytes are kept as they came, for ReadPairRecord to return; the HostIDs that
        // StartSession accepts are not touched.
        device->pair_record = std::string(bytes ? bytes : "", bytes ? length : 0);
        free(bytes);
        result = kResultOk;
      }
      if (!send_result(fd, header.tag, result)) return;
    } else if (*type == "ReadBUID") {
      Plist reply(plist_new_dict());
      plist_dict_set_item(reply.get(), "BUID", plist_new_string(kSystemBuid));
      if (!send_mux(fd, header.tag, reply.get())) return;
    } else {
      // An unknown request is refused, but the connection stays usable for the next one.
      if (!send_result(fd, header.tag, kResultBadCommand)) return;
    }
  }
}

}  // namespace devsim

// The device interfaces that the scanner, the transfer engine, the presence monitor and start-up use.
// The real implementation is the adapter (wirehand); tests inject the in-memory fake phone.
//
// All calls may throw NativeDeviceError (device failures, time-outs, "Device session closed") or
// ValueError (argument guards); a fake may throw anything to exercise callers' guards.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"

namespace core {

// Texts of the adapter's failures when a device connection is gone. Only the text crosses from a
// device child to the caller, so callers recognise these by it (is_connection_lost).
inline constexpr const char* kConnectionEndedText = "Device connection ended";  // the child has gone
inline constexpr const char* kSessionClosedText = "Device session closed";      // the session was shut down
// No reply in time; the adapter shuts the session down.
inline constexpr const char* kTimedOutText = "Device request timed out. Reconnect your phone and try again.";
// AFC_E_MUX_ERROR: the usbmux connection under an AFC service is gone (a dropped connection, an
// unplugged phone); every later call on that service fails alike.
inline constexpr int kAfcMuxError = 30;

// The start of the adapter's failure for a lockdown value that could not be read (the property list
// the library made of it is not well formed: text that is not UTF-8, a character XML does not allow):
// "Invalid device details: <reason>".
inline constexpr const char* kInvalidDetailsText = "Invalid device details: ";

// The text of a failed device-library call: "<operation> failed (<code>). Unlock your iPhone, tap
// Trust, and check the USB connection."
std::string library_failure_text(const std::string& operation, int code);

// True when `error` says that the device connection it came from can serve no further request: a
// NativeDeviceError whose text is the connection's end, the session's close, a request's time-out, or a
// library call that failed with the AFC mux error. Any other error (a file's own failure, a guard) is
// false.
bool is_connection_lost(const std::exception& error);

// True when `error` is a NativeDeviceError whose text begins with kInvalidDetailsText.
bool is_unreadable_details(const std::exception& error);

// The connection's socket (service_socket() of a connection). shutdown() cuts the connection at once,
// so that a request blocked on another thread fails immediately. Thread-safe.
class ServiceSocket {
 public:
  virtual ~ServiceSocket() = default;
  // Meant as the read time-out; the adapter accepts and ignores it (each request has its own limit).
  virtual void settimeout(double seconds) = 0;
  virtual void shutdown(int how) = 0;
};

// One listed device. The adapter fills serial and connection_type ("USB" or "Network"); identifier and
// udid are read when a record has them; a missing connection_type counts as "USB".
struct DeviceEntry {
  std::optional<std::string> serial;
  std::optional<std::string> connection_type;
  std::optional<std::string> identifier;
  std::optional<std::string> udid;
};

// A lockdown client: one device connection.
class LockdownConnection {
 public:
  virtual ~LockdownConnection() = default;
  // The device's lockdown values read when connecting (normally a map; a fake may return any kind).
  virtual Value all_values() = 0;
  // One value; a none domain is the default domain, a none key the whole domain.
  virtual Value get_value(const std::optional<std::string>& domain, const std::optional<std::string>& key) = 0;
  virtual std::optional<std::string> udid() = 0;
  virtual std::optional<std::string> identifier() = 0;
  // The connection's socket, or null when the client has none.
  virtual std::shared_ptr<ServiceSocket> service_socket() = 0;
  // Ends the connection; safe to call again.
  virtual void close() = 0;
};

// The read-only AFC file service on a lockdown client's connection.
class AfcConnection {
 public:
  virtual ~AfcConnection() = default;
  // Entry names of a folder (normally a list of texts, "." and ".." included as the device sends them).
  virtual Value listdir(const std::string& path) = 0;
  // The AfcStat mapping of a path.
  virtual Value stat(const std::string& path) = 0;
  // Opens read-only ("r" or "rb"); returns a handle.
  virtual int64_t fopen(const std::string& path, const std::string& mode) = 0;
  // At most count bytes; empty at the end of the file.
  virtual std::string fread(int64_t handle, int64_t count) = 0;
  // fread, with the bytes left in a buffer of the service's own: the view holds until the next read of
  // this service. A copy that reads a file chunk by chunk thus reuses one buffer instead of making one
  // per chunk. Not for reads of one service on several threads at once. The default keeps fread's.
  virtual std::string_view fread_view(int64_t handle, int64_t count) {
    read_buffer_ = fread(handle, count);
    return read_buffer_;
  }
  virtual void fclose(int64_t handle) = 0;
  // Ends the connection it shares with its lockdown client; safe to call again.
  virtual void close() = 0;
  virtual std::shared_ptr<ServiceSocket> service_socket() = 0;
  // The transfer engine tags the service with the identifier of the device it opened.
  virtual void set_tessalune_device_id(const std::string& id) { tessalune_device_id_ = id; }
  virtual std::optional<std::string> tessalune_device_id() const { return tessalune_device_id_; }

 private:
  std::optional<std::string> tessalune_device_id_;
  std::string read_buffer_;  // fread_view's
};

// Named arguments of create_using_usbmux.
struct ConnectArgs {
  std::optional<std::string> serial;
  std::optional<std::string> identifier;
  std::string connection_type = "USB";
  double pair_timeout = 15;
};

// The device-backend facade `cradlebay`. Every member may be missing (empty function), as when the
// facade cannot be loaded; users test each before calling.
struct Cradlebay {
  std::function<std::shared_ptr<LockdownConnection>(const ConnectArgs&)> create_using_usbmux;
  std::function<std::shared_ptr<AfcConnection>(const std::shared_ptr<LockdownConnection>& lockdown)> AfcService;
  std::function<std::optional<DeviceEntry>(const std::string& connection_type)> select_device;
  std::function<std::vector<DeviceEntry>()> list_devices;
  std::function<std::shared_ptr<LockdownConnection>(const DeviceEntry& device)> LockdownClient;
  bool NATIVE = false;
};

}  // namespace core

// wirehand's public face: device listing, device choice, the lockdown client (`NativeLockdown`, also
// bound as `create_using_usbmux`) and the AFC service (`Wirehand`, also bound as `AfcService`).
//
// One device connection is one device child process: a lockdown client starts it, the AFC service made
// from that client shares it, and the first close() of either (or a shutdown through either's
// service_socket()) ends the connection for both; so does destroying either. A listing starts and ends a
// child within one call.
// Every device failure is core::NativeDeviceError carrying the child's or the channel's text.
// Thread-safety: every member may be called from any thread; one request of a connection is in flight at
// a time; service_socket()->shutdown() from another thread wakes a waiting request at once.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/device_api.h"
#include "core/value.h"
#include "device/child.h"
#include "device/session.h"

namespace wirehand {

// Time limits of requests, in seconds: every request and a listing, child start included. The
// product's are the session's defaults; end-to-end tests pass shorter ones to meet a time-out soon.
struct RequestLimits {
  double request = Session::kDefaultTimeout;
  double listing = Session::kListingTimeout;
};

// Lists the devices the library sees, in its order; starts and always ends its own child.
std::vector<core::DeviceEntry> list_devices(const std::string& binding = kNativeBinding,
                                            const RequestLimits& limits = {});
// True when `error` is list_devices' failure for want of a usbmux daemon: no phone service is running,
// as nothing stands at its socket's path (on Linux usbmuxd runs only while a phone is plugged in and
// removes its socket when it exits; phone_service.h). A socket that is there but does not answer, a TCP
// address, and every other failure give false; so does every failure on Windows, where Apple's
// service runs all the time.
bool is_no_phone_service_error(const std::exception& error);
// The first listed device whose connection type equals connection_type exactly, or none.
std::optional<core::DeviceEntry> select_device(const std::string& connection_type = "USB",
                                               const std::string& binding = kNativeBinding,
                                               const RequestLimits& limits = {});

class NativeLockdown final : public core::LockdownConnection {
 public:
  // Connects: starts the child, asks it to open the device `serial` (else `identifier`) over
  // connection_type and pair. On failure the child is ended and the error passes on unchanged.
  NativeLockdown(const std::optional<std::string>& serial, const std::optional<std::string>& identifier,
                 const std::string& connection_type = "USB", const std::string& binding = kNativeBinding,
                 const RequestLimits& limits = {});
  ~NativeLockdown() override;

  core::Value all_values() override { return all_values_; }
  core::Value get_value(const std::optional<std::string>& domain, const std::optional<std::string>& key) override;
  std::optional<std::string> udid() override { return udid_; }
  std::optional<std::string> identifier() override { return udid_; }
  std::shared_ptr<core::ServiceSocket> service_socket() override;
  void close() override;

  const std::shared_ptr<Session>& session() const { return session_; }
  const RequestLimits& limits() const { return limits_; }
  // A tag a user of the client may set with the connection's type.
  std::optional<std::string> tessalune_connection_type;

 private:
  std::optional<std::string> udid_;
  RequestLimits limits_;
  std::shared_ptr<Session> session_;
  core::Value all_values_;
};

class Wirehand final : public core::AfcConnection {
 public:
  // Starts the AFC service on the client's connection. A failure leaves the client open.
  explicit Wirehand(const std::shared_ptr<NativeLockdown>& lockdown);
  ~Wirehand() override;

  core::Value listdir(const std::string& path) override;
  core::Value stat(const std::string& path) override;
  int64_t fopen(const std::string& path, const std::string& mode) override;
  std::string fread(int64_t handle, int64_t count) override;
  // The reply is received straight into the service's read buffer, which keeps its size from read to
  // read: a chunk of the size of the one before is neither allocated nor cleared.
  std::string_view fread_view(int64_t handle, int64_t count) override;
  void fclose(int64_t handle) override;
  void close() override;
  std::shared_ptr<core::ServiceSocket> service_socket() override;

 private:
  std::shared_ptr<Session> session_;
  RequestLimits limits_;
  std::string read_buffer_;  // fread_view's; its size never shrinks
};

// The second names, as the facade offers them (with the product's limits).
std::shared_ptr<core::LockdownConnection> create_using_usbmux(const core::ConnectArgs& args);
// Throws core::ValueError when the client is not one of this adapter's.
std::shared_ptr<core::AfcConnection> AfcService(const std::shared_ptr<core::LockdownConnection>& lockdown);

}  // namespace wirehand

namespace cradlebay {

// The device-backend facade served by the adapter: create_using_usbmux, AfcService, select_device and
// list_devices; LockdownClient exists but is never called by users of this facade (it connects like
// create_using_usbmux with the entry's serial); NATIVE is true. Every request keeps `limits`.
core::Cradlebay facade(const wirehand::RequestLimits& limits = {});

}  // namespace cradlebay

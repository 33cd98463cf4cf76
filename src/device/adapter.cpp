/*
 * Turns device operations into named requests on a session and checks the replies it unpacks. A
 * lockdown client opens a session with "connect"; the AFC service takes a share in that same
 * session and sends "start_afc", so the client has to come first. A listing uses a session of its
 * own. The facade at the end wraps these entry points as callables that carry the chosen time
 * limits.
 */
#include "device/adapter.h"


#include "core/errors.h"
#include "device/phone_service.h"
#include "device/session.h"

namespace wirehand {
namespace {

// An absent text is sent as none, so the arguments after it keep their places.
core::Value text_or_none(const std::optional<std::string>& s) { return s ? core::Value(*s) : core::Value(); }

}  // namespace

std::vector<core::DeviceEntry> list_devices(const std::string& binding, const RequestLimits& limits) {
  Session session(binding);
  std::vector<core::DeviceEntry> out;
  try {
    const core::Value reply = session.call("devices", {}, limits.listing);
    if (!reply.is_list()) throw core::NativeDeviceError("Invalid device list");
    for (const core::Value& item : reply.as_list()) {
      // get() gives null for an item that is no map, so the test below covers a wrong item, a
      // missing key and a wrong kind. One bad entry rejects the whole listing.
      const core::Value* serial = item.get("serial");
      const core::Value* type = item.get("connection_type");
      if (serial == nullptr || !serial->is_text() || type == nullptr || !type->is_text())
        throw core::NativeDeviceError("Invalid device list");
      core::DeviceEntry entry;
      entry.serial = serial->as_text();
      entry.connection_type = type->as_text();
      out.push_back(std::move(entry));
    }
  } catch (...) {
    session.close();
    throw;
  }
  session.close();
  return out;
}

bool is_no_phone_service_error(const std::exception& error) {
  const std::optional<PhoneServiceFinding> finding = phone_service_failure(error);
  return finding && finding->state == PhoneServiceFinding::State::absent;
}

std::optional<core::DeviceEntry> select_device(const std::string& connection_type, const std::string& binding,
                                               const RequestLimits& limits) {
  // An empty result means the listing worked but held no such type; a failed listing throws
  // instead.
  for (auto& entry : list_devices(binding, limits))
    if (entry.connection_type == connection_type) return entry;
  return std::nullopt;
}

NativeLockdown::NativeLockdown(const std::optional<std::string>& serial, const std::optional<std::string>& identifier,
                               const std::string& connection_type, const std::string& binding,
                               const RequestLimits& limits)
    : limits_(limits) {
  // An empty serial counts as absent: serial "" with identifier "A1" gives "A1". When both are
  // absent, "connect" is sent none.
  udid_ = (serial && !serial->empty()) ? serial : identifier;
  session_ = std::make_shared<Session>(binding);
  // The destructor does not run for a constructor that throws, so the session has to be closed
  // here.
  try {
    // The reply is kept, and all_values() answers from it without a new request: it shows the
    // device as it was when connecting.
    all_values_ = session_->call("connect", {text_or_none(udid_), core::Value(connection_type)},
                                 limits_.request);
  } catch (...) {
    session_->close();
    throw;
  }
}

NativeLockdown::~NativeLockdown() {
  // Destructors are noexcept by default, so an exception leaving close() here would end the
  // process.
  try {
    close();
  } catch (...) {
  }
}

core::Value NativeLockdown::get_value(const std::optional<std::string>& domain, const std::optional<std::string>& key) {
  return session_->call("value", {text_or_none(domain), text_or_none(key)}, limits_.request);
}

std::shared_ptr<core::ServiceSocket> NativeLockdown::service_socket() { return session_; }

void NativeLockdown::close() { session_->close(); }

Wirehand::Wirehand(const std::shared_ptr<NativeLockdown>& lockdown)
    : session_(lockdown->session()), limits_(lockdown->limits()) {
  // If this throws, ~Wirehand does not run, so the session shared with the client is not closed by
  // it.
  session_->call("start_afc", {}, limits_.request);
}

Wirehand::~Wirehand() {
  try {
    close();
  } catch (...) {
  }
}

core::Value Wirehand::listdir(const std::string& path) {
  return session_->call("listdir", {core::Value(path)}, limits_.request);
}

core::Value Wirehand::stat(const std::string& path) {
  return session_->call("stat", {core::Value(path)}, limits_.request);
}

int64_t Wirehand::fopen(const std::string& path, const std::string& mode) {
  const core::Value handle = session_->call("fopen", {core::Value(path), core::Value(mode)}, limits_.request);
  // This also refuses a number above INT64_MAX, which has the uint kind.
  if (!handle.is_int()) throw core::NativeDeviceError("Invalid file handle");
  return handle.as_int();
}

std::string Wirehand::fread(int64_t handle, int64_t count) {
  core::Value data = session_->call("fread", {core::Value(handle), core::Value(count)}, limits_.request);
  if (!data.is_bytes()) throw core::NativeDeviceError("Invalid read reply");
  // The value is a local that is not const, so its bytes are moved out instead of copied.
  return std::move(data.as_bytes().data);
}

// The view points into read_buffer_, so it holds only until the next fread_view() or the end of
// this object.
std::string_view Wirehand::fread_view(int64_t handle, int64_t count) {
  BytesTarget target{read_buffer_, std::nullopt};
  const core::Value data =
      session_->call("fread", {core::Value(handle), core::Value(count)}, limits_.request, &target);
  // With a target, the decoder puts the bytes in the buffer and returns an empty bytes value, so
  // the length has to come from target.size.
  if (!data.is_bytes() || !target.size) throw core::NativeDeviceError("Invalid read reply");
  // The buffer may be longer than this reply: after a read of 65536 bytes, one of 100 leaves old
  // bytes behind it, and the view covers just the 100.
  return std::string_view(read_buffer_.data(), *target.size);
}

void Wirehand::fclose(int64_t handle) { session_->call("fclose", {core::Value(handle)}, limits_.request); }

void Wirehand::close() { session_->close(); }

std::shared_ptr<core::ServiceSocket> Wirehand::service_socket() { return session_; }

std::shared_ptr<core::LockdownConnection> create_using_usbmux(const core::ConnectArgs& args) {
  return std::make_shared<NativeLockdown>(args.serial, args.identifier, args.connection_type);
}

std::shared_ptr<core::AfcConnection> AfcService(const std::shared_ptr<core::LockdownConnection>& lockdown) {
  // The cast gives null for a null client as well as for a foreign one, so both are refused below.
  auto ours = std::dynamic_pointer_cast<NativeLockdown>(lockdown);
  if (!ours) throw core::ValueError("The lockdown client does not belong to this device adapter");
  return std::make_shared<Wirehand>(ours);
}

}  // namespace wirehand

namespace cradlebay {

core::Cradlebay facade(const wirehand::RequestLimits& limits) {
  core::Cradlebay bay;
  // The limits are captured by value, because the callables outlive the reference passed to this
  // function.
  bay.create_using_usbmux = [limits](const core::ConnectArgs& args) -> std::shared_ptr<core::LockdownConnection> {
    return std::make_shared<wirehand::NativeLockdown>(args.serial, args.identifier, args.connection_type,
                                                      wirehand::kNativeBinding, limits);
  };
  // No limits are bound here, as the service takes them from the client it is given.
  bay.AfcService = &wirehand::AfcService;
  bay.select_device = [limits](const std::string& connection_type) {
    return wirehand::select_device(connection_type, wirehand::kNativeBinding, limits);
  };
  bay.list_devices = [limits] { return wirehand::list_devices(wirehand::kNativeBinding, limits); };
  bay.LockdownClient = [limits](const core::DeviceEntry& device) -> std::shared_ptr<core::LockdownConnection> {
    // An entry without a connection type is connected over USB.
    return std::make_shared<wirehand::NativeLockdown>(device.serial, device.identifier,
                                                      device.connection_type.value_or("USB"),
                                                      wirehand::kNativeBinding, limits);
  };
  bay.NATIVE = true;
  return bay;
}

}  // namespace cradlebay

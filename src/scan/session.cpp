/*
 * Chooses a device, opens its lockdown and photo connections, and turns failures into the
 * scanner's own errors. The work is packed into a set of rules that the shared session runner
 * calls: first the lockdown step, which picks the device and notes its connection type, then the
 * photo service step on that lockdown client. The type travels through a shared value, written
 * during the attempt and read when the caller's body receives the connections.
 */
#include "scan/session.h"

#include <exception>
#include <vector>

#include "core/errors.h"

namespace rollsift {
namespace {

constexpr const char* kLibraryUnavailable =
    "The iPhone connection library is unavailable. Repair or reinstall Tessalune.";
constexpr const char* kNoDevice = "No iPhone found. Connect it by USB, unlock it, and tap Trust This Computer.";
constexpr const char* kUnsupportedConnection =
    "The device reported an unsupported connection. Reconnect the iPhone and try again.";
constexpr const char* kPhotoServiceUnavailable =
    "The iPhone photo service is unavailable. Repair or reinstall Tessalune.";
constexpr const char* kTimedOut =
    "Connecting to the iPhone timed out. Check the USB cable, unlock the device, and try scanning again.";
constexpr const char* kConnectFailed =
    "Could not connect to the iPhone. Unlock it, accept Trust This Computer, and check the USB cable. Details: ";
constexpr const char* kUnreadableDetails = "The iPhone returned device details that could not be read.";
constexpr double kPairTimeout = 15;

// Every failed attempt reaches the caller as a ScanError; the scanner's own texts pass unchanged.
std::exception_ptr attempt_error(const std::exception_ptr& error) {
  // Rethrowing is how the stored exception's type is found. The scanner's own errors return as the
  // same pointer, so their text is not wrapped a second time.
  try {
    std::rethrow_exception(error);
  } catch (const core::ScanError&) {
    return error;
  } catch (const core::ScanCancelled&) {
    return error;
  } catch (const core::NativeDeviceError& e) {
    // Neither the cable nor trust is at fault: the device answered, with details that cannot be read.
    if (core::is_unreadable_details(e)) return std::make_exception_ptr(core::ScanError(kUnreadableDetails, error));
  } catch (...) {
  }
  // Reached by a native error that is not about unreadable details and by exceptions of other
  // types. The cause's text completes the sentence, and the cause itself stays attached.
  return std::make_exception_ptr(core::ScanError(kConnectFailed + core::error_text(error), error));
}

// The lockdown client of the chosen device, on "scan-connection". `type` receives the connection's type.
std::shared_ptr<core::LockdownConnection> open_lockdown(const core::Cradlebay& bay, const core::EventPtr& cancel_event,
                                                        core::ConnectionType& type) {
  const core::DeviceEntry entry = pick_first_device(bay);
  check_cancel(cancel_event);
  // The listing search returns USB or network entries alone, but an entry from select_device comes
  // back without a type check, so an unsupported type is caught here.
  const std::optional<core::ConnectionType> parsed = core::connection_type_of(entry);
  if (!parsed) throw core::ScanError(kUnsupportedConnection);
  // Stored before the connection is made, so the value is ready by the time the session hands over
  // its connections.
  type = *parsed;
  // The usbmux call is preferred when the facade has it: it takes the identifier, the type and the
  // pairing limit, while the fallback below gets the bare entry and no limit.
  if (bay.create_using_usbmux) {
    const std::optional<std::string> identifier = core::device_identifier(entry);
    return bay.create_using_usbmux(core::ConnectArgs{identifier, identifier, core::connection_type_name(type), kPairTimeout});
  }
  if (bay.LockdownClient) return bay.LockdownClient(entry);
  throw core::ScanError(kLibraryUnavailable);
}

}  // namespace

void check_cancel(const core::EventPtr& cancel_event) {
  // Without an event the scan cannot be stopped and this test does nothing.
  if (cancel_event && cancel_event->is_set()) throw core::ScanCancelled();
}

core::DeviceEntry pick_first_device(const core::Cradlebay& cradlebay) {
  if (cradlebay.select_device) {
    // An empty answer is no failure yet: the listing is searched next.
    if (auto entry = cradlebay.select_device(core::connection_type_name(core::ConnectionType::usb))) return *entry;
  }
  std::vector<core::DeviceEntry> entries;
  if (cradlebay.list_devices) {
    entries = cradlebay.list_devices();
  } else if (!cradlebay.select_device) {
    throw core::ScanError(kLibraryUnavailable);
  }
  // An entry without a type counts as USB.
  for (const auto& entry : entries) {
    // Two passes make the type outrank the position: for a listing of a network entry followed by
    // a USB entry, the second one is returned.
    if (core::connection_type_of(entry) == core::ConnectionType::usb) return entry;
  }
  for (const auto& entry : entries) {
    if (core::connection_type_of(entry) == core::ConnectionType::network) return entry;
  }
  // Asked when there is no listing to search; where a listing exists, its lack of a usable entry
  // is final.
  if (cradlebay.select_device && !cradlebay.list_devices) {
    if (auto entry = cradlebay.select_device(core::connection_type_name(core::ConnectionType::network))) return *entry;
  }
  throw core::ScanError(kNoDevice);
}

SessionTiming scan_timing() {
  // Fields not set here keep the defaults of the shared timing type.
  SessionTiming timing;
  timing.connection_timeout = CONNECTION_TIMEOUT;
  timing.read_timeout = READ_TIMEOUT;
  return timing;
}

void afc_session(const core::Cradlebay& cradlebay, const core::EventPtr& cancel_event,
                 const SessionTiming& timing, const std::function<void(const SessionConnections&)>& body) {
  // Written by the attempt before the session hands the connections over.
  auto type = std::make_shared<core::ConnectionType>(core::ConnectionType::usb);
  core::DeviceSessionRules rules;
  rules.connection_thread = "scan-connection";
  rules.cancellation_thread = "scan-cancellation";
  // Captured by value, the shared type included: after a time-out the connection thread may still
  // be running when this call has returned, and references to its locals would dangle.
  rules.open_lockdown = [cradlebay, cancel_event, type] { return open_lockdown(cradlebay, cancel_event, *type); };
  rules.open_afc = [cradlebay](const std::shared_ptr<core::LockdownConnection>& lockdown) {
    if (!cradlebay.AfcService) throw core::ScanError(kPhotoServiceUnavailable);
    return cradlebay.AfcService(lockdown);
  };
  // Whatever error the stop brought about is dropped in favour of the plain cancellation.
  rules.stop_error = [](const std::exception_ptr&) { return std::make_exception_ptr(core::ScanCancelled()); };
  rules.timed_out_error = [] { return std::make_exception_ptr(core::ScanError(kTimedOut)); };
  rules.attempt_error = attempt_error;
  core::run_device_session(rules, cancel_event, timing, [&](const core::SessionConnections& connections) {
    body(SessionConnections{connections.lockdown, connections.afc, *type});
  });
}

}  // namespace rollsift

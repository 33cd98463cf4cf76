// The scanner's device session: the shared device session (core/device_session.h) on the threads
// "scan-connection" and "scan-cancellation", with the scanner's device choice, texts and stop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/device_api.h"
#include "core/device_session.h"
#include "core/event.h"

namespace rollsift {

inline constexpr double CONNECTION_TIMEOUT = 30.0;
inline constexpr double READ_TIMEOUT = 20.0;

using SessionTiming = core::SessionTiming;
// The scanner's limits: CONNECTION_TIMEOUT for the attempt, and READ_TIMEOUT handed to each device
// connection's socket. That value is a hint the program's device adapter ignores: it limits every
// request itself, to 20 s (wirehand::Session).
SessionTiming scan_timing();

// The stop test: throws core::ScanCancelled ("Scan cancelled.") when the event is given and set.
void check_cancel(const core::EventPtr& cancel_event);

// The device to connect to: the facade's USB selection, else the first USB then the first "Network"
// entry of its listing (an entry without a type counts as USB), else a "Network" selection when the
// facade lists nothing. Throws core::ScanError when the facade offers neither call or finds no device;
// the facade's own errors pass through.
core::DeviceEntry pick_first_device(const core::Cradlebay& cradlebay);

// What the session hands to its caller.
struct SessionConnections {
  std::shared_ptr<core::LockdownConnection> lockdown;
  std::shared_ptr<core::AfcConnection> afc;
  core::ConnectionType connection_type = core::ConnectionType::usb;  // as the connection was made
};

// Opens a session, runs body inside it and closes it. Throws core::ScanError (no device, unsupported
// connection, facade parts missing, time-out, a failed attempt wrapped as "Could not connect ...
// Details: ..." with the cause attached) or core::ScanCancelled. Any error that leaves the scope while
// the stop event is set, body's included, reaches the caller as ScanCancelled. Runs on the caller's
// thread; the facade is copied, so the connection thread may outlive the call.
void afc_session(const core::Cradlebay& cradlebay, const core::EventPtr& cancel_event,
                 const SessionTiming& timing, const std::function<void(const SessionConnections&)>& body);

}  // namespace rollsift

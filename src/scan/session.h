// The scanner's device session: one lockdown client and the AFC service on it, opened through the
// device-backend facade (core::Cradlebay) inside a scope that
//  - never waits longer than the connection time-out for the connection to be made,
//  - shuts the connections' sockets down as soon as the stop event is set (on the thread
//    "scan-cancellation"), so a device read blocked on the caller's thread fails at once, and
//  - closes every connection it opened on every way out, newest first, including one that a slow
//    device hands over after the session has given up (the attempt runs on "scan-connection").
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/device_api.h"
#include "core/event.h"

namespace rollsift {

inline constexpr double CONNECTION_TIMEOUT = 30.0;
inline constexpr double READ_TIMEOUT = 20.0;

// Time limits of a session. Tests shorten them or replace the clock; the defaults are the product's.
struct SessionTiming {
  double connection_timeout = CONNECTION_TIMEOUT;  // how long the caller waits for the connection attempt
  double read_timeout = READ_TIMEOUT;              // given to every registered connection's socket
  double poll_step = 0.025;                        // wait step of the caller and of the stop watcher
  std::function<double()> clock;                   // monotonic seconds; empty means core::monotonic_seconds
};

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
  std::string connection_type;  // "USB" or "Network", as the connection was made
};

// Opens a session, runs body inside it and closes it. Throws core::ScanError (no device, unsupported
// connection, facade parts missing, time-out, a failed attempt wrapped as "Could not connect ...
// Details: ..." with the cause attached) or core::ScanCancelled. Any error that leaves the scope while
// the stop event is set, body's included, reaches the caller as ScanCancelled. Runs on the caller's
// thread; the facade is copied, so the connection thread may outlive the call.
void afc_session(const core::Cradlebay& cradlebay, const core::EventPtr& cancel_event,
                 const SessionTiming& timing, const std::function<void(const SessionConnections&)>& body);

}  // namespace rollsift

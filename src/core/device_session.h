// The device session that the scanner and the transfer engine share: one lockdown client and the AFC
// service on its connection, opened by the user's DeviceSessionRules (each user opens them through the
// core::Cradlebay facade it was given) inside a scope that
//  - never waits longer than the connection time-out for the connection to be made (the attempt runs
//    on its own thread, which is never joined: a device call may block beyond the time-out),
//  - when given a stop event, shuts the connections' sockets down once it is set (on a watcher thread
//    that looks every poll step), so a device read blocked on the caller's thread fails at once, and
//  - closes every connection it opened on every way out, newest first, including one that a slow
//    device hands over after the session has given up.
// What differs between the two users (thread names, the device choice, their texts and stop errors)
// is given as DeviceSessionRules.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/device_api.h"
#include "core/event.h"

namespace core {

// How a device is connected. The facade and the device child speak the names "USB" and "Network".
enum class ConnectionType { usb, network };
std::string connection_type_name(ConnectionType type);
// "USB" or "Network" exactly; anything else is none.
std::optional<ConnectionType> parse_connection_type(std::string_view name);
// A listed device's connection type; a record without one counts as USB, an unknown one is none.
std::optional<ConnectionType> connection_type_of(const DeviceEntry& device);

// Time limits of a session, with an injectable clock (tests shorten the limits or replace the clock).
struct SessionTiming {
  double connection_timeout = 30.0;  // how long the caller waits for the connection attempt
  double read_timeout = 30.0;        // handed to each connection's socket (settimeout) as a hint only: the
                                     // device adapter ignores it and limits every request itself
  double poll_step = 0.025;          // wait step of the caller and of the stop watcher
  std::function<double()> clock;     // monotonic seconds; empty means core::monotonic_seconds
  double now() const;
};

// The device record's serial when non-empty, else its identifier when non-empty, else its udid.
std::optional<std::string> device_identifier(const DeviceEntry& device);

// What the session hands to its caller's work.
struct SessionConnections {
  std::shared_ptr<LockdownConnection> lockdown;
  std::shared_ptr<AfcConnection> afc;
};

// What one user of the session decides.
struct DeviceSessionRules {
  std::string connection_thread;    // name of the attempt's thread
  std::string cancellation_thread;  // name of the stop watcher's thread
  // Chooses the device and opens its lockdown client; runs on the attempt's thread.
  std::function<std::shared_ptr<LockdownConnection>()> open_lockdown;
  // Opens the AFC service on the client; runs on the attempt's thread.
  std::function<std::shared_ptr<AfcConnection>(const std::shared_ptr<LockdownConnection>&)> open_afc;
  // The error thrown when the stop is set; receives the error leaving the session at that moment
  // (null when there is none), so that a stop already in flight can pass unchanged.
  std::function<std::exception_ptr(const std::exception_ptr& leaving)> stop_error;
  // The error of the connection time-out.
  std::function<std::exception_ptr()> timed_out_error;
  // What the caller receives for a failed attempt; empty passes the attempt's own error.
  std::function<std::exception_ptr(const std::exception_ptr& failure)> attempt_error;
};

// Opens a session, runs `work` inside it and closes it. A stop requested before the start throws the
// stop error before any thread starts; any error that leaves the scope while the stop event is set
// (work's included) becomes the stop error. Runs on the caller's thread; the rules and the timing
// are copied, so the session's threads may outlive the call.
void run_device_session(const DeviceSessionRules& rules, const EventPtr& cancel_event, const SessionTiming& timing,
                        const std::function<void(const SessionConnections&)>& work);

}  // namespace core

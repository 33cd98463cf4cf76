// Transfer device sessions: one read-only device connection (a lockdown client and the AFC service on
// its connection) for one part of the engine, opened through the bound device facade.
//
// Opening runs on a "transfer-connection" thread while the opener polls every 0.025 s, for at most
// _CONNECTION_TIMEOUT seconds; with a stop event, a "transfer-cancellation" thread shuts down the
// connections made so far as soon as the stop is set, so a device call blocked on them fails at once.
// When the session ends, however it ends, every connection it made is closed, newest first; one that
// finishes opening after the end is closed the moment it is registered. The session never waits for
// its threads (they hold only shared state).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/device_api.h"
#include "core/event.h"

namespace copyloom {

// The device record's serial when non-empty, else its identifier when non-empty, else its udid
// (none when the record has none). Throws nothing.
std::optional<std::string> _device_identifier(const core::DeviceEntry& device);

// The device to connect to when no identifier was given: the facade's select_device answer, else the
// first listed device of that connection type (a record without one counts as "USB").
// Throws core::RuntimeError "The scanned iPhone is no longer available over Wi-Fi. Reconnect it and
// scan again, or use a USB cable." ("Network") or "No iPhone is available. Connect it by USB, unlock
// it, and tap Trust." when none is found; facade errors pass unchanged.
core::DeviceEntry _pick_first_device(const std::string& connection_type = "USB");

// Shuts the connection's socket down in both directions, so a call blocked on it on another thread
// fails at once. Null-safe; a missing socket or an OS error of the shutdown is ignored.
void _interrupt_connection(const std::shared_ptr<core::LockdownConnection>& connection);
void _interrupt_connection(const std::shared_ptr<core::AfcConnection>& connection);
// Interrupts, then closes; a failed close is never reported.
void _close_connection(const std::shared_ptr<core::LockdownConnection>& connection);
void _close_connection(const std::shared_ptr<core::AfcConnection>& connection);

// The caller's work inside a session: it receives the AFC service, tagged with the device identifier
// (tessalune_device_id()).
using SessionWork = std::function<void(const std::shared_ptr<core::AfcConnection>& service)>;

// Opens a session, runs `work` inside it, and ends it (closing every connection, AFC service first).
//  - device_id: the device to open; none or empty picks the first listed device of connection_type.
//  - connection_type: exactly "USB" or "Network".
//  - cancel_event: the stop event, or null (then no watcher runs and nothing stops the opening but
//    its result or the time-out). A pause never holds a session.
// Throws core::ValueError "Connection type must be USB or Network." and core::RuntimeError "The iPhone
// transfer component is unavailable. Reinstall Tessalune." before anything starts; afterwards
// core::RuntimeError (no device, "The connected iPhone could not be identified. Reconnect it and scan
// again.", "Connecting to the iPhone timed out. Reconnect it, unlock it, and scan again."), the
// facade's errors unchanged, and whatever `work` throws. Any error that leaves the opening or `work`
// while cancel_event is set becomes TransferCancelled.
void _afc_session(const std::optional<std::string>& device_id, const std::string& connection_type,
                  const core::EventPtr& cancel_event, const SessionWork& work);

}  // namespace copyloom

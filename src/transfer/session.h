// Transfer device sessions: the shared device session (core/device_session.h) for one part of the
// engine, on the threads "transfer-connection" and "transfer-cancellation", with the engine's device
// choice, texts and stop. The facade and the timing are the engine's injected ones.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/device_api.h"
#include "core/device_session.h"
#include "core/event.h"

namespace copyloom {

// The engine's limits: 30 s for the connection attempt, and a read time-out of 30 s handed to each
// device connection's socket. That value is a hint the program's device adapter ignores: it limits
// every request itself, to 20 s (wirehand::Session).
core::SessionTiming transfer_timing();

// How a worker whose connection was lost tries to open its new session: when an attempt fails, it
// waits (on the run's stop, which ends the wait at once) and tries again, each wait twice the one
// before up to `longest_wait`, until an attempt fails `within` seconds or more after the first failed
// one (by the timing's clock). A phone that leaves the bus for a moment (a USB blip, a re-enumeration)
// is back within that, and the run goes on; one that is not ends the run then. That is the engine's own
// patience: in the program the window stops the run all the same when a device listing of its presence
// monitor falls in that moment and lacks the phone.
struct Reconnection {
  double within = 5.0;
  double first_wait = 0.25;
  double longest_wait = 1.0;
};

// The device facade and the timing every transfer session of a run uses.
struct DeviceAccess {
  core::Cradlebay cradlebay;
  core::SessionTiming timing = transfer_timing();
  Reconnection reconnection;
};

// The device to connect to when no identifier was given: the facade's select_device answer, else the
// first listed device of that connection type (a record without one counts as "USB").
// Throws core::RuntimeError "The scanned iPhone is no longer available over Wi-Fi. Reconnect it and
// scan again, or use a USB cable." (network) or "No iPhone is available. Connect it by USB, unlock
// it, and tap Trust." when none is found; facade errors pass unchanged.
core::DeviceEntry pick_first_device(const core::Cradlebay& cradlebay, core::ConnectionType connection_type);

// The caller's work inside a session: it receives the AFC service, tagged with the device identifier
// (tessalune_device_id()).
using SessionWork = std::function<void(const std::shared_ptr<core::AfcConnection>& service)>;

// Opens a session, runs `work` inside it, and ends it (closing every connection, AFC service first).
//  - device_id: the device to open; none or empty picks the first listed device of connection_type.
//  - cancel_event: the stop event, or null (then no watcher runs and nothing stops the opening but
//    its result or the time-out). A pause never holds a session.
// Throws core::RuntimeError "The iPhone transfer component is unavailable. Reinstall Tessalune." before
// anything starts when the facade lacks create_using_usbmux, AfcService, select_device or
// list_devices; afterwards core::RuntimeError (no device, "The connected iPhone could not be
// identified. Reconnect it and scan again.", "Connecting to the iPhone timed out. Reconnect it,
// unlock it, and scan again."), the facade's errors unchanged, and whatever `work` throws. Any error
// that leaves the opening or `work` while cancel_event is set becomes TransferCancelled (a stop
// already on its way passes unchanged).
void afc_session(const DeviceAccess& access, const std::optional<std::string>& device_id,
                 core::ConnectionType connection_type, const core::EventPtr& cancel_event, const SessionWork& work);

}  // namespace copyloom

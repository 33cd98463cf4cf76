// copyloom foundations: what the file pipeline and the controller share at the bottom of the engine.
//
//  - TransferCancelled: the stop that travels through the engine ("Transfer stopped."); it stands
//    outside the error tree, so no handler of ordinary errors swallows it.
//  - _safe: the guard through which the engine calls every optional callback.
//  - _control_point: the cooperative point where the engine waits while paused and stops when asked.
//  - The device facade bindings (all four operations or none) and the two time-outs.
//
// Everything here is safe to use from any thread.
#pragma once

#include <atomic>
#include <cxxabi.h>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/device_api.h"
#include "core/errors.h"
#include "core/event.h"

namespace copyloom {

using TransferCancelled = core::TransferCancelled;
using PersistenceError = core::PersistenceError;

// The log callback of the pipeline: receives one sentence.
using LogCallback = std::function<void(const std::string&)>;

// Calls `callback` with exactly the given arguments on the calling thread and discards its result.
// An empty callback (empty std::function, null pointer) is skipped. Anything the callback throws is
// swallowed, except the unwinding of a cancelled thread, which must pass.
template <class Callback, class... Args>
void _safe(Callback&& callback, Args&&... args) {
  if constexpr (std::is_constructible_v<bool, const std::remove_cvref_t<Callback>&>) {
    if (!static_cast<bool>(callback)) return;
  }
  try {
    (void)std::invoke(std::forward<Callback>(callback), std::forward<Args>(args)...);
  } catch (abi::__forced_unwind&) {
    throw;  // the unwinding of a cancelled thread is no error
  } catch (...) {
  }
}

// Waits while `pause_event` is set (in 0.05 s steps; a stop while paused ends the wait at once), then
// throws TransferCancelled when `stop_event` is set. Either event may be null. With both clear it
// only tests the two flags. Throws nothing else.
void _control_point(const core::EventPtr& stop_event = nullptr, const core::EventPtr& pause_event = nullptr);

// The device facade's four operations as the engine binds them: either all four are set or none is.
struct DeviceBindings {
  std::function<std::shared_ptr<core::LockdownConnection>(const core::ConnectArgs&)> create_using_usbmux;
  std::function<std::shared_ptr<core::AfcConnection>(const std::shared_ptr<core::LockdownConnection>&)>
      AfcService;
  std::function<std::optional<core::DeviceEntry>(const std::string& connection_type)> mux_select_device;
  std::function<std::vector<core::DeviceEntry>()> mux_list_devices;
};

// The engine's set-up of the device facade, done once before the first transfer or preview starts
// (the program passes the adapter's facade; tests pass the fake phone's). A facade that lacks any of
// create_using_usbmux, AfcService, select_device and list_devices, or no facade (null), leaves all
// four bindings unset; every device session then fails on opening with "The iPhone transfer
// component is unavailable. Reinstall Tessalune.". Calling it again replaces the bindings (tests).
void bind_device_facade(const core::Cradlebay* facade);
// A copy of the current bindings.
DeviceBindings device_bindings();

// Seconds allowed to open a transfer device session, and the read time-out set on every transfer
// device connection. Both are 30; tests may lower them.
extern std::atomic<double> _CONNECTION_TIMEOUT;
extern std::atomic<double> _READ_TIMEOUT;

}  // namespace copyloom

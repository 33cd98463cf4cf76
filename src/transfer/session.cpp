/*
 * Opens a device session for a transfer and runs the caller's work in it. afc_session checks the
 * facade, then gives core::run_device_session a set of callbacks: two that open the lockdown
 * client and the AFC service, and two that make the errors for a stop and a time-out. The opening
 * callbacks share the device identifier through a shared pointer, so the lockdown step must run
 * first for the service to be tagged with it.
 */
#include "transfer/session.h"

#include <exception>

#include "core/errors.h"
#include "transfer/foundations.h"

namespace copyloom {
namespace {

constexpr double kPairTimeout = 15;
constexpr double kConnectionTimeout = 30.0;
constexpr double kReadTimeout = 30.0;

// The lockdown client of the device, on "transfer-connection"; `identifier` receives the device's.
std::shared_ptr<core::LockdownConnection> open_lockdown(const core::Cradlebay& bay, const core::EventPtr& cancel_event,
                                                        const std::optional<std::string>& device_id,
                                                        core::ConnectionType connection_type,
                                                        std::optional<std::string>& identifier) {
  identifier = device_id;
  // An empty identifier is treated like a missing one. The result goes straight into the caller's
  // variable, where the AFC step later reads it.
  if (!identifier || identifier->empty()) identifier = core::device_identifier(pick_first_device(bay, connection_type));
  // A stop requested while the device was being picked ends the attempt here, before a connection
  // is opened.
  control_point(cancel_event);
  // Checked again because the picked record may itself carry no identifier, and the connection
  // arguments below are built from it.
  if (!identifier || identifier->empty()) {
    throw core::RuntimeError("The connected iPhone could not be identified. Reconnect it and scan again.");
  }
  core::ConnectArgs args;
  args.serial = *identifier;
  args.identifier = *identifier;
  args.connection_type = core::connection_type_name(connection_type);
  args.pair_timeout = kPairTimeout;
  return bay.create_using_usbmux(args);
}

}  // namespace

core::SessionTiming transfer_timing() {
  core::SessionTiming timing;
  timing.connection_timeout = kConnectionTimeout;
  timing.read_timeout = kReadTimeout;
  return timing;
}

core::DeviceEntry pick_first_device(const core::Cradlebay& cradlebay, core::ConnectionType connection_type) {
  const std::string wanted = core::connection_type_name(connection_type);
  std::optional<core::DeviceEntry> device;
  // Both facade functions are tested here although afc_session has already done so, since this
  // function can also be called on its own. The list is walked only when select_device is unset or
  // gives no device.
  if (cradlebay.select_device) device = cradlebay.select_device(wanted);
  if (!device && cradlebay.list_devices) {
    for (const core::DeviceEntry& entry : cradlebay.list_devices()) {
      if (core::connection_type_of(entry) == connection_type) {
        device = entry;
        break;
      }
    }
  }
  if (device) return *device;
  if (connection_type == core::ConnectionType::network) {
    throw core::RuntimeError(
        "The scanned iPhone is no longer available over Wi-Fi. Reconnect it and scan again, or use a USB "
        "cable.");
  }
  throw core::RuntimeError("No iPhone is available. Connect it by USB, unlock it, and tap Trust.");
}

void afc_session(const DeviceAccess& access, const std::optional<std::string>& device_id,
                 core::ConnectionType connection_type, const core::EventPtr& cancel_event, const SessionWork& work) {
  const core::Cradlebay& bay = access.cradlebay;
  if (!bay.AfcService || !bay.create_using_usbmux || !bay.select_device || !bay.list_devices) {
    throw core::RuntimeError("The iPhone transfer component is unavailable. Reinstall Tessalune.");
  }
  core::DeviceSessionRules rules;
  rules.connection_thread = "transfer-connection";
  rules.cancellation_thread = "transfer-cancellation";
  // Written and read on the attempt's thread only.
  auto identifier = std::make_shared<std::optional<std::string>>();
  // The opening callbacks hold copies and a shared pointer, not references to this call's
  // parameters, so they stay valid even if an attempt were to outlast the call.
  rules.open_lockdown = [bay, cancel_event, device_id, connection_type, identifier] {
    return open_lockdown(bay, cancel_event, device_id, connection_type, *identifier);
  };
  rules.open_afc = [bay, identifier](const std::shared_ptr<core::LockdownConnection>& lockdown) {
    auto service = bay.AfcService(lockdown);
    // The tag is set before the service is handed on, so the work sees it from the start. A null
    // service is passed on untagged.
    if (service) service->set_tessalune_device_id(identifier->value_or(""));
    return service;
  };
  rules.stop_error = [](const std::exception_ptr& leaving) {
    if (leaving) {
      // Rethrowing is how the type behind an exception_ptr is found. A TransferCancelled from
      // pull_file thus keeps its nested cause, while a RuntimeError, or no error at all, gives a
      // fresh TransferCancelled.
      try {
        std::rethrow_exception(leaving);
      } catch (const TransferCancelled&) {
        return leaving;  // a stop on its way keeps what it carries
      } catch (...) {
      }
    }
    return std::make_exception_ptr(TransferCancelled());
  };
  rules.timed_out_error = [] {
    return std::make_exception_ptr(
        core::RuntimeError("Connecting to the iPhone timed out. Reconnect it, unlock it, and scan again."));
  };
  // Unlike the opening callbacks, this one borrows `work` by reference, so it may only be called
  // before afc_session returns.
  core::run_device_session(rules, cancel_event, access.timing,
                           [&](const core::SessionConnections& connections) { work(connections.afc); });
}

}  // namespace copyloom

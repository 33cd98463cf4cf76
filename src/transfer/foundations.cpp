#include "transfer/foundations.h"

#include <mutex>
#include <thread>

namespace copyloom {

std::atomic<double> _CONNECTION_TIMEOUT{30.0};
std::atomic<double> _READ_TIMEOUT{30.0};

namespace {

constexpr double kPauseStep = 0.05;

std::mutex& bindings_mutex() {
  static std::mutex m;
  return m;
}

DeviceBindings& bindings_slot() {
  static DeviceBindings bindings;
  return bindings;
}

}  // namespace

void _control_point(const core::EventPtr& stop_event, const core::EventPtr& pause_event) {
  while (pause_event && pause_event->is_set()) {
    if (stop_event) {
      if (stop_event->wait_for(kPauseStep)) throw TransferCancelled();
    } else {
      std::this_thread::sleep_for(std::chrono::duration<double>(kPauseStep));
    }
  }
  if (stop_event && stop_event->is_set()) throw TransferCancelled();
}

void bind_device_facade(const core::Cradlebay* facade) {
  DeviceBindings bound;
  if (facade && facade->create_using_usbmux && facade->AfcService && facade->select_device &&
      facade->list_devices) {
    bound.create_using_usbmux = facade->create_using_usbmux;
    bound.AfcService = facade->AfcService;
    bound.mux_select_device = facade->select_device;
    bound.mux_list_devices = facade->list_devices;
  }
  std::lock_guard<std::mutex> lock(bindings_mutex());
  bindings_slot() = std::move(bound);
}

DeviceBindings device_bindings() {
  std::lock_guard<std::mutex> lock(bindings_mutex());
  return bindings_slot();
}

}  // namespace copyloom

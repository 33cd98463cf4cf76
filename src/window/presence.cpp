// The program's presence monitor for the window: plugwatch's monitor over the adapter's listing.
#include "window/presence.h"

#include "window/services/plugwatch.h"

namespace gui {

namespace {

class DeviceMonitor : public PresenceMonitor {
 public:
  explicit DeviceMonitor(PresenceCallback callback) : monitor_(std::move(callback)) {}
  std::int64_t watch(const std::string& serial, const std::string& transport) override {
    return monitor_.watch(serial, transport);
  }
  std::int64_t clear() override { return monitor_.clear(); }
  void stop() override { monitor_.stop(); }

 private:
  plugwatch::PlugwatchMonitor monitor_;
};

}  // namespace

PresenceFactory device_presence_factory() {
  return [](PresenceCallback callback) -> std::unique_ptr<PresenceMonitor> {
    return std::make_unique<DeviceMonitor>(std::move(callback));
  };
}

}  // namespace gui

// The presence monitor for the window: plugwatch's monitor over the probe it is given.
#include "window/plugwatch_presence.h"

namespace gui {

namespace {

class DeviceMonitor : public PresenceMonitor {
 public:
  DeviceMonitor(PresenceCallback callback, plugwatch::Probe probe) : monitor_(std::move(callback), std::move(probe)) {}
  std::int64_t watch(const std::string& serial, const std::string& transport) override {
    return monitor_.watch(serial, transport);
  }
  std::int64_t clear() override { return monitor_.clear(); }
  void stop() override { monitor_.stop(); }

 private:
  plugwatch::PlugwatchMonitor monitor_;
};

}  // namespace

PresenceFactory plugwatch_presence_factory(plugwatch::Probe probe) {
  return [probe = std::move(probe)](PresenceCallback callback) -> std::unique_ptr<PresenceMonitor> {
    return std::make_unique<DeviceMonitor>(std::move(callback), probe);
  };
}

}  // namespace gui

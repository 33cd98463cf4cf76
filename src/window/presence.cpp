// The program's presence monitor for the window.
#include "window/presence.h"

namespace gui {

namespace {

// SEAM: stands for plugwatch::PlugwatchMonitor until it is in the build: counts generations and
// reports nothing.
class CountingMonitor : public PresenceMonitor {
 public:
  std::int64_t watch(const std::string&, const std::string&) override { return ++generation_; }
  std::int64_t clear() override { return ++generation_; }
  void stop() override {}

 private:
  std::int64_t generation_ = 0;
};

}  // namespace

PresenceFactory device_presence_factory() {
  return [](PresenceCallback) -> std::unique_ptr<PresenceMonitor> { return std::make_unique<CountingMonitor>(); };
}

}  // namespace gui

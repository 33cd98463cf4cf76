// The window's view of the device presence monitor: watch the scanned device, clear, stop. Each watch
// and clear returns the new generation; reports arrive through the callback the factory was given, on
// the monitor's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace gui {

class PresenceMonitor {
 public:
  virtual ~PresenceMonitor() = default;
  virtual std::int64_t watch(const std::string& serial, const std::string& transport) = 0;
  virtual std::int64_t clear() = 0;
  virtual void stop() = 0;
};

using PresenceCallback = std::function<void(std::int64_t generation, std::optional<bool> present)>;
using PresenceFactory = std::function<std::unique_ptr<PresenceMonitor>(PresenceCallback)>;

}  // namespace gui

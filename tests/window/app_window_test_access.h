// The window's inner state, for the window tests that need to set up or read what no widget shows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "window/app_window.h"

namespace gui {

struct AppWindowTestAccess {
  static WindowState& state(AppWindow& w) { return w.state_; }
  static std::string state_name(const AppWindow& w) { return std::string(name_of(w.state_)); }
  static bool& closing(AppWindow& w) { return w.closing_; }
  static std::vector<core::MediaEntry>& scan_items(AppWindow& w) { return w.last_scan_items_; }
  static core::DeviceInfo& device_info(AppWindow& w) { return w.last_device_info_; }
  static bool& device_unavailable(AppWindow& w) { return w.device_unavailable_; }
  static std::int64_t& presence_generation(AppWindow& w) { return w.presence_generation_; }
  static std::optional<JobKind>& job_kind(AppWindow& w) { return w.job_kind_; }
  static std::shared_ptr<core::Event>& cancel_event(AppWindow& w) { return w.cancel_event_; }
  static const std::vector<std::pair<std::string, std::string>>& inputs(AppWindow& w) { return w.inputs_; }
};

}  // namespace gui

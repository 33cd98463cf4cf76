// Reads a window as a person sees it: its interpreter, the paths of its widgets (window_widgets.h) and
// a widget's option, text and state. A harness that makes its window derives from the probe and points
// it at the window once made; a test may also make one over a window it holds. Window thread only.
#pragma once

#include <optional>
#include <string>

#include "window/app_window.h"
#include "window/tk/tk.h"
#include "window_widgets.h"

namespace test_support {

class WindowProbe {
 public:
  WindowProbe() = default;
  explicit WindowProbe(gui::AppWindow& window) { probe(window); }

  // Reads `window` from now on.
  void probe(gui::AppWindow& window) {
    window_ = &window;
    widgets_.emplace(window);
  }

  tk::Interp& tcl() const { return window_->interp(); }
  const WindowWidgets& w() const { return *widgets_; }
  std::string cget(const std::string& widget, const char* option) const {
    return tcl().call({widget, "cget", option}).str();
  }
  std::string text(const std::string& widget) const { return cget(widget, "-text"); }
  std::string state_of(const std::string& widget) const { return cget(widget, "-state"); }

 private:
  gui::AppWindow* window_ = nullptr;
  std::optional<WindowWidgets> widgets_;
};

}  // namespace test_support

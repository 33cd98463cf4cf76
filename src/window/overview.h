// The overview, a panel of the window: where a person stands. The overview row's device line, the three
// figures of the scan (PHOTOS, VIDEOS, LIBRARY SIZE, each on a card of its own) and the sidebar's three
// steps (Connect, Discover, Save) with the one a person is at highlighted. It owns these widgets; the
// window decides what they say and the control plan which step is highlighted. Window thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "window/applied_controls.h"

namespace tk {
class Interp;
}

namespace gui {

struct ControlPlan;

class Overview {
 public:
  // Makes a card in a frame and returns its path.
  using CardMaker = std::function<std::string(const std::string& parent)>;

  // Builds the overview row and the row of figures in the main column `main` (a frame of `tcl`'s
  // window), each figure on a card `make_card` makes; `steps` are the sidebar's step labels, made with
  // the sidebar, in the order Connect, Discover, Save. `tcl` outlives the panel.
  Overview(tk::Interp& tcl, const std::string& main, const CardMaker& make_card, std::vector<std::string> steps);

  // The widget paths.
  const std::string& device_line() const { return device_line_; }
  const std::vector<std::string>& figures() const { return figures_; }
  const std::vector<std::string>& steps() const { return steps_; }

  // The device line: `line` ("●  " and the device's state) in `colour`.
  void show_device_line(const std::string& line, std::string_view colour);
  // The counts of the scan's selected files and their size in bytes.
  void show_figures(const core::MediaCounts& totals, std::int64_t size);
  // "—" in each card: no scan's figures to show.
  void clear_figures();
  // Highlights the plan's step; the others lose their highlight.
  void apply(const ControlPlan& plan);

 private:
  tk::Interp& tcl_;
  std::string device_line_;
  std::vector<std::string> figures_;
  std::vector<std::string> steps_;
  AppliedControls controls_;
};

}  // namespace gui

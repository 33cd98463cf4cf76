// The Activity page, a panel of the window: the log text with its scroll bar and one colour per tag,
// and each Activity line shown there with its time, the oldest lines dropped past kTrimAt. It owns
// its widgets; the window builds it once and hands it the "log" events of its drain. Window thread only.
#pragma once

#include <string>
#include <vector>

#include "window/event_channel.h"

namespace tk {
class Interp;
}

namespace gui {

class ActivityPage {
 public:
  // Past kTrimAt lines the oldest kTrimLines go.
  static constexpr int kTrimAt = 1200;
  static constexpr int kTrimLines = 200;

  // Builds the page's widgets in `page` (a frame of `tcl`'s window). `tcl` outlives the page.
  ActivityPage(tk::Interp& tcl, const std::string& page);

  // The log text's widget path.
  const std::string& log() const { return log_; }
  // Shows `lines` at the end with one insert: each as core::display_line shows it, stamped with the
  // local time and in its tag's colour; the oldest lines go as adding them one by one would have
  // dropped them.
  void show(const std::vector<event::Log>& lines);

 private:
  tk::Interp& tcl_;
  std::string log_;
};

}  // namespace gui

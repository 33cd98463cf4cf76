// A control's setting applied only when it changes: every configure makes Tk redraw the widget, and the
// presence monitor's report alone refreshes the controls once a second. Each panel keeps one for the
// controls it owns, the window one for its own. Window thread only.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tk {
class Interp;
}

namespace gui {

class AppliedControls {
 public:
  // `tcl` outlives this object.
  explicit AppliedControls(tk::Interp& tcl) : tcl_(tcl) {}

  // Runs `widget words…` unless that was the last call made on the widget through this object.
  void apply(const std::string& widget, std::vector<std::string> words);
  // `widget configure -state normal` when `usable`, else `disabled`.
  void set_usable(const std::string& widget, bool usable);

 private:
  tk::Interp& tcl_;
  // The words last applied to each control (empty: not known to be set).
  std::map<std::string, std::vector<std::string>> applied_;
};

}  // namespace gui

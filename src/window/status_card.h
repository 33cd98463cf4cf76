// The status and controls card, a panel of the window: the status line, the percent figure, the
// detail line (the Tk variable kDetailVar), the progress bar, and the job's buttons (Scan my device,
// Start transfer, Stop, Pause). It owns its widgets and its variable; the window decides what to say and
// when, and the control plan which buttons a person may use (apply). Window thread only.
#pragma once

#include <string>

#include "window/applied_controls.h"
#include "window/tk/tk.h"

namespace gui {

struct ControlPlan;

class StatusCard {
 public:
  // The Tcl commands the buttons run.
  struct Commands {
    std::string scan, transfer, stop, pause;
  };

  // What the card shows, as shown() read it.
  struct Shown {
    std::string status, detail, percent;
    tk::Obj bar;  // the progress bar's value
  };

  // The detail line's Tk variable (a name in ::varnelo).
  static constexpr const char* kDetailVar = "detail";

  // Builds the card's widgets in `card` (a frame of `tcl`'s window). `tcl` outlives the card.
  StatusCard(tk::Interp& tcl, const std::string& card, const Commands& commands);

  // The widget paths.
  const std::string& status_label() const { return status_label_; }
  const std::string& percent_label() const { return percent_label_; }
  const std::string& progress() const { return progress_; }
  const std::string& scan_button() const { return scan_; }
  const std::string& transfer_button() const { return transfer_; }
  const std::string& stop_button() const { return stop_; }
  const std::string& pause_button() const { return pause_; }

  // Which of the buttons a person may use, and the pause button's text, as the plan says; a button
  // whose setting did not change is not touched.
  void apply(const ControlPlan& plan);

  void set_status(const std::string& text);
  void set_detail(const std::string& text);
  void set_percent(const std::string& text);
  // The detail line of a running job's figures, written only when it changes: the drain hands it the
  // latest figures every 50 ms, and Tk redraws the label on every write of its variable.
  void show_figures(const std::string& detail);
  // A transfer's progress: the bar at `percent` (kept within 0..100) and its figure in whole percent,
  // each configured only when what it shows changes.
  void show_progress(double percent);

  // The bar moving to and fro while a scan runs, for as long as nobody knows how far it has come.
  void start_busy_bar();
  // Stops the bar's movement; it keeps its mode and value.
  void stop_busy_bar();
  // An empty bar that shows how far a run has come.
  void reset_bar();
  // A full bar.
  void fill_bar();

  // What the card shows now; show() puts it back, in the order status, detail, percent, bar.
  Shown shown() const;
  void show(const Shown& shown);

  // The window is going: the detail line's variable is unset.
  void release();

 private:
  tk::Interp& tcl_;
  std::string status_label_;
  std::string percent_label_;
  std::string progress_;
  std::string scan_;
  std::string transfer_;
  std::string stop_;
  std::string pause_;
  AppliedControls controls_;
};

}  // namespace gui

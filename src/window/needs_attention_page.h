// The Needs attention page, a panel of the window: its caption, the Retry button and the issue list,
// with the rows of a run's failed files, the first FailedRowLimit::kShown each in a row of their own and
// the rest counted in one row. It owns its widgets; the window decides what failed and when a run starts,
// and hands the page its rows and captions, and the control plan whether Retry may be used (apply).
// Window thread only.
#pragma once

#include <optional>
#include <string>

#include "window/applied_controls.h"
#include "window/event_channel.h"
#include "window/transfer_outcome.h"

namespace tk {
class Interp;
}

namespace gui {

struct ControlPlan;

class NeedsAttentionPage {
 public:
  // A row as the list shows it.
  struct Row {
    std::string step;  // FILE / STEP
    std::string what;  // WHAT HAPPENED
  };

  // Builds the page's widgets in `page` (a frame of `tcl`'s window), the list in the frame `list_frame`;
  // Retry runs the command `retry_command`, a double click or Enter on the list `details_command`.
  // `tcl` outlives the page.
  NeedsAttentionPage(tk::Interp& tcl, const std::string& page, const std::string& list_frame,
                     const std::string& retry_command, const std::string& details_command);

  // The widget paths.
  const std::string& caption() const { return caption_; }
  const std::string& retry() const { return retry_; }
  const std::string& list() const { return list_; }

  // Whether Retry may be used, as the plan says; it is not touched when that did not change.
  void apply(const ControlPlan& plan);
  // The first selected row (none: nothing is selected).
  std::optional<Row> selected_row() const;

  void set_caption(const std::string& text);
  // Adds a row of its own at the end, each value as core::display_line shows it: a reason may quote a
  // local path made from a phone's name. A row's details show these values.
  void add_row(const std::string& step, const std::string& what);
  // Empties the list and starts counting the failed rows anew.
  void clear();
  // A failed file of the run: a row of its own (its name as core::display_path shows it), or one more in
  // the row of the hidden ones.
  void add_failed_row(const event::Failed& failed);
  // `more.count` failed files counted without their names.
  void add_more_failed(const event::MoreFailed& more);

 private:
  void show_more_failed_row();

  tk::Interp& tcl_;
  std::string caption_;
  std::string retry_;
  std::string list_;
  FailedRowLimit failed_rows_;
  std::string more_failed_item_;  // the row counting the hidden failures
  AppliedControls controls_;
};

}  // namespace gui

// The transfer side of the window: taking the settings, starting a run, showing its outcome, Pause,
// Stop, Retry, the folder chooser, the open actions and the help dialogs.
#include <filesystem>
#include <system_error>

#include "core/errors.h"
#include "core/scope_exit.h"
#include "core/text.h"
#include "core/threads.h"
#include "window/app_window.h"
#include "window/help_texts.h"
#include "window/texts.h"
#include "window/theme_seam.h"
#include "window/transfer_settings.h"

namespace gui {

namespace {

// The error_code overload makes a missing or unreadable path answer false instead of throwing into
// the code that shows the outcome.
bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

// ---- Settings and start ----------------------------------------------------------------------------

core::TransferSettings AppWindow::settings_snapshot() {
  tk::Interp& tcl = *interp_;
  SettingsInputs in;
  in.dest = tcl.get_string(kDestVar);
  in.workers = tcl.get_string(kWorkersVar);
  in.flatten = tcl.get_bool(kFlattenVar);
  in.convert_heic = tcl.get_bool(kHeicVar);
  in.report = tcl.get_bool(kManifestVar);
  in.device = last_device_info_;
  // The qualifier is needed: the member function of the same name hides the free one, which does
  // the checking and throws ValueError.
  return gui::settings_snapshot(in);
}

void AppWindow::on_transfer() {
  // The button's state is not relied on; a call that arrives while a job runs, the window closes,
  // the device is away or no scan has found files does nothing.
  if (busy() || closing_ || device_unavailable_ || last_scan_items_.empty()) return;
  core::TransferSettings settings;
  try {
    settings = settings_snapshot();
  } catch (const core::ValueError& e) {
    dialogs_->show_message({tk::MessageKind::error, "Check transfer options", e.message(), ""});
    // Nothing has been changed yet at this point, so the last run's list and receipt stay on show
    // when an option is refused.
    return;
  } catch (const tk::Error& e) {
    dialogs_->show_message({tk::MessageKind::error, "Check transfer options", e.what(), ""});
    return;
  }
  // Passes a copy of the scanned items, so the same scan can be transferred again.
  start_transfer(last_scan_items_, std::move(settings));
}

// Both parameters are taken by value for a reason: on_retry_failed passes failed_items_ and
// *retry_settings_, and the first is cleared below before the run gets its items.
void AppWindow::start_transfer(std::vector<core::MediaEntry> items, core::TransferSettings settings) {
  tk::Interp& tcl = *interp_;
  retry_settings_ = settings;
  failed_items_.clear();
  // The row counter, the remembered id of the "more files" row and the rows themselves have to be
  // reset together. A stale count would give the next run fewer rows of its own.
  failed_rows_.reset();
  more_failed_item_.clear();
  for (const tk::Obj& row : tcl.call({w_.issues_tv, "children", ""}).to_list()) tcl.call({w_.issues_tv, "delete", row});
  tcl.call({w_.issues_caption, "configure", "-text", "Any files that need another attempt will appear here."});
  manifest_path_.reset();
  xfer_.reset();
  // What the status card shows now comes back when no run can be started.
  const std::string status_before = tcl.call({w_.status_label, "cget", "-text"}).str();
  const std::string detail_before = tcl.get_string(kDetailVar);
  const std::string percent_before = tcl.call({w_.percent_label, "cget", "-text"}).str();
  const tk::Obj progress_before = tcl.call({w_.progress, "cget", "-value"});
  try {
    // Can throw from a widget call or from starting the thread; in either case no coordinator is
    // running when the handler below is entered.
    start_coordinator(std::move(items), std::move(settings));
  } catch (...) {
    // No run started, so none will report its end: the window must neither stay busy nor wait for one.
    xfer_.reset();
    transfer_thread_alive_.reset();
    transfer_applied_ = true;
    state_ = WindowState::idle;
    // A widget error during the restore is swallowed here, so that the rethrow below still carries
    // the reason the run could not start.
    try {
      tcl.call({w_.status_label, "configure", "-text", status_before});
      tcl.set_var(kDetailVar, detail_before);
      tcl.call({w_.percent_label, "configure", "-text", percent_before});
      tcl.call({w_.progress, "configure", "-value", progress_before});
      refresh_controls();
    } catch (...) {
    }
    throw;
  }
}

// Sets the state, the stop event and the handle first, then the widgets, and starts the thread
// last. A widget call that throws therefore leaves no thread behind, and start_transfer can go
// back to idle.
void AppWindow::start_coordinator(std::vector<core::MediaEntry> items, core::TransferSettings settings) {
  tk::Interp& tcl = *interp_;
  state_ = WindowState::preparing;
  job_kind_ = JobKind::transfer;
  cancel_event_ = core::make_event();
  // The handle shares cancel_event_, and on_stop compares the two to tell a transfer from another
  // job.
  xfer_ = std::make_shared<ControllerHandle>(cancel_event_);
  transfer_applied_ = false;
  tcl.call({w_.status_label, "configure", "-text", "Preparing a safe transfer\xe2\x80\xa6"});
  tcl.set_var(kDetailVar, "Checking the destination and recovery records.");
  tcl.call({w_.progress, "configure", "-mode", "determinate", "-value", 0});
  tcl.call({w_.percent_label, "configure", "-text", "0%"});
  tcl.call({w_.tabs, "select", w_.files_tab});
  refresh_controls();

  CoordinatorSink sink;
  // The sink's functions run on the coordinator's side, so they capture shared pointers such as
  // this one and never the window itself.
  std::shared_ptr<EventChannel> channel = events_;
  sink.post = [channel](WindowEvent e) { channel->post(std::move(e)); };
  sink.log = [channel, logger = logger_](const std::string& message, ActivityTag tag) {
    post_activity(*channel, logger, message, tag);
  };
  // The loader answers none for files that get no preview, and the window then shows a glyph.
  // A preview that cannot be asked for (no thread to be had) never costs the saved file its success.
  sink.thumbnail = [loader = thumbnail_loader_](const std::string& local_path) {
    try {
      loader->request(local_path);
    } catch (const std::system_error&) {
    }
  };
  // Raised before the thread exists, so there is no moment at which a started run looks ended.
  auto alive = std::make_shared<std::atomic<bool>>(true);
  transfer_thread_alive_ = alive;
  core::start_thread("transfer-coordinator", [items = std::move(items), settings = std::move(settings),
                                              handle = xfer_, engine = options_.engine, sink, alive] {
    // Clears the flag however run_coordinator is left, by return or by exception.
    const core::ScopeExit ended([&alive] { *alive = false; });
    run_coordinator(items, settings, handle, engine, sink);
  }).detach();
}

// ---- Outcome ---------------------------------------------------------------------------------------

void AppWindow::transfer_finished(const event::TransferDone& done) {
  tk::Interp& tcl = *interp_;
  xfer_.reset();
  transfer_applied_ = true;
  const TransferOutcome out = decide_outcome(done, is_regular_file);
  manifest_path_ = out.manifest_path;
  failed_items_ = done.failed;
  state_ = out.state;
  // The controls follow the end state however the widget updates below go.
  const core::ScopeExit refresh([this] { refresh_controls_quietly(); });

  tcl.call({w_.status_label, "configure", "-text", out.status});
  tcl.set_var(kDetailVar, out.detail);
  tcl.call({w_.percent_label, "configure", "-text", out.percent});
  switch (out.kind) {
    case TransferOutcome::Kind::needs_attention:
      // Only errors of the run as a whole are added here; single failed files get their rows
      // through add_failed_row and add_more_failed.
      for (const std::string& text : out.errors) {
        tcl.call({w_.issues_tv, "insert", "", "end", "-values", tk::List{"Transfer / recovery", text}});
        append_log(text, ActivityTag::err);
      }
      tcl.call({w_.issues_caption, "configure", "-text", "Fix the issue, then retry. Completed copies are kept."});
      tcl.call({w_.tabs, "select", w_.issues_tab});
      break;
    case TransferOutcome::Kind::stopped:
      break;
    case TransferOutcome::Kind::success:
      // Only success fills the bar. The other two kinds leave it where the copying ended.
      tcl.call({w_.progress, "configure", "-value", 100});
      tcl.call({w_.issues_caption, "configure", "-text", "All selected files were saved successfully."});
      append_log("Transfer finished successfully.", ActivityTag::good);
      break;
  }
}

void AppWindow::add_failed_row(const event::Failed& failed) {
  // count_one also does the counting, so it has to be called exactly once per failed file. Past
  // the limit it has already added the file to the hidden count that the shared row shows.
  if (failed_rows_.count_one() == FailedRowLimit::Action::add_row) {
    interp_->call({w_.issues_tv, "insert", "", "end", "-values", tk::List{file_name_of(failed.path), failed.reason}});
  } else {
    show_more_failed_row();
  }
}

void AppWindow::add_more_failed(const event::MoreFailed& more) {
  // With a count of 0 and nothing hidden yet, a row reading "+ 0 more files" would appear.
  if (more.count <= 0) return;
  failed_rows_.count_hidden(more.count);
  show_more_failed_row();
}

void AppWindow::show_more_failed_row() {
  tk::Interp& tcl = *interp_;
  auto [step, what] = more_failed_row(failed_rows_.hidden());
  // The id may be empty (no such row in this run) or name a row that is no longer in the list.
  // Changing a missing item is a Tcl error, so both cases insert a new row and remember its id.
  if (!more_failed_item_.empty() && tcl.call({w_.issues_tv, "exists", more_failed_item_}).to_bool()) {
    tcl.call({w_.issues_tv, "item", more_failed_item_, "-values", tk::List{step, what}});
  } else {
    more_failed_item_ = tcl.call({w_.issues_tv, "insert", "", "end", "-values", tk::List{step, what}}).str();
  }
}

// ---- Controls --------------------------------------------------------------------------------------

void AppWindow::on_pause() {
  // The local shared_ptr keeps the run alive through the call. It is null until the coordinator
  // has published a controller, and a click before that does nothing.
  std::shared_ptr<TransferRun> run = xfer_ ? xfer_->get() : nullptr;
  if (!run || !is_running(state_)) return;
  // One button does both: paused goes back to copying, and another running state goes to paused.
  if (state_ == WindowState::paused) {
    run->resume();
    state_ = WindowState::copying;
    interp_->call({w_.status_label, "configure", "-text", "Saving your memories\xe2\x80\xa6"});
  } else {
    run->pause();
    state_ = WindowState::paused;
    interp_->call({w_.status_label, "configure", "-text", "Paused. Take your time."});
  }
  refresh_controls();
}

void AppWindow::on_stop() {
  if (!busy()) return;
  // For a transfer the event is set under the handle's lock, so a controller published at the same
  // moment is either seen here or finds the event set.
  std::shared_ptr<TransferRun> run;
  // busy() also covers jobs other than a transfer. Those have no handle with this event, so
  // setting the event is all that stops them.
  if (xfer_ && xfer_->cancel_event() == cancel_event_) {
    run = xfer_->request_stop();
  } else {
    cancel_event_->set();
  }
  // The controller is stopped after request_stop has returned. If none was published yet, the
  // event that was set makes the run stop by itself.
  if (run) run->stop();
  // For a transfer this state lasts until transfer_finished replaces it with the end state.
  state_ = WindowState::stopping;
  interp_->call({w_.status_label, "configure", "-text", "Stopping safely\xe2\x80\xa6"});
  interp_->set_var(kDetailVar, "Waiting for active device work and recovery records to finish.");
  refresh_controls();
}

void AppWindow::on_retry_failed() {
  // Needs both halves of what the last run left: its failed files and its settings.
  if (busy() || closing_ || device_unavailable_ || failed_items_.empty() || !retry_settings_) return;
  start_transfer(failed_items_, *retry_settings_);
}

void AppWindow::on_browse() {
  if (busy() || closing_) return;
  std::optional<std::string> chosen = dialogs_->choose_folder({"Choose where your memories will live", "", false});
  if (closing_) return;  // the window may have been closed under the chooser
  // A cancelled chooser leaves the typed destination as it is.
  if (chosen && !chosen->empty()) interp_->set_var(kDestVar, *chosen);
}

// ---- Open actions ----------------------------------------------------------------------------------

void AppWindow::open_path(const std::string& path, OpenKind kind) {
  // Holds the sentence to show, from whichever step fails: the check made beforehand or the opener
  // itself. A successful open returns before the dialog.
  std::optional<std::string> refusal = open_refusal(path, kind);
  if (!refusal) {
    try {
      std::error_code ec;
      std::filesystem::path absolute = std::filesystem::absolute(path, ec);
      // When no absolute form can be found, the path is opened as given.
      options_.opener->open(ec ? path : absolute.string());
      return;
    } catch (const core::OsError& e) {
      refusal = e.message();
    }
  }
  dialogs_->show_message({tk::MessageKind::error, "Couldn\xe2\x80\x99t open this location", *refusal, ""});
}

void AppWindow::open_destination() {
  open_path(core::strip(interp_->get_string(kDestVar)), OpenKind::folder);
}

// Without a receipt the path is empty, and open_refusal gets to judge it like another path.
void AppWindow::open_manifest() { open_path(manifest_path_.value_or(""), OpenKind::regular_file); }

void AppWindow::open_log() {
  std::optional<std::filesystem::path> log = diagnostics::get_log_path();
  if (!log) {
    dialogs_->show_message({tk::MessageKind::info, "Diagnostic log",
                            "A log file is not available. You can review this session in the Activity tab.", ""});
    return;
  }
  open_path(log->string(), OpenKind::regular_file);
}

// ---- Help and details ------------------------------------------------------------------------------

void AppWindow::show_issue_details() {
  std::vector<tk::Obj> selection = interp_->call({w_.issues_tv, "selection"}).to_list();
  if (selection.empty()) return;
  std::vector<std::string> values = interp_->call({w_.issues_tv, "item", selection.front(), "-values"}).to_strings();
  // Guarantees that both values exist: a row with fewer than two would otherwise be read past its
  // end.
  values.resize(2);
  dialogs_->show_message({tk::MessageKind::info, values[0], values[1], ""});
}

void AppWindow::show_help() {
  dialogs_->show_message({tk::MessageKind::info, "Connect your iPhone or iPad", connection_help_text(), ""});
}

void AppWindow::show_library_help() {
  tk::Interp& tcl = *interp_;
  const std::string dialog = ".library_help";
  // Tk refuses to create a second window under the same path, so a dialog left open is replaced.
  if (tcl.call({"winfo", "exists", dialog}).to_bool()) tcl.call({"destroy", dialog});
  tcl.call({"toplevel", dialog, "-background", theme::CARD});
  tcl.call({"wm", "title", dialog, "Why the file count can differ"});
  tcl.call({"wm", "resizable", dialog, 0, 0});
  tcl.call({"wm", "transient", dialog, "."});
  const std::string body = dialog + ".body";
  tcl.call({"ttk::frame", body, "-style", "Card.TFrame", "-padding", 24});
  tcl.call({"pack", body, "-fill", "both", "-expand", 1});
  tcl.call({"ttk::label", body + ".heading", "-text", "Where are the rest of my memories?", "-style", "Section.TLabel"});
  tcl.call({"pack", body + ".heading", "-anchor", "w", "-pady", tk::List{0, 14}});
  tcl.call({"ttk::label", body + ".text", "-text", library_help_text(), "-style", "Card.TLabel", "-wraplength", 480,
            "-justify", "left"});
  tcl.call({"pack", body + ".text", "-anchor", "w"});
  const std::string row = body + ".buttons";
  tcl.call({"ttk::frame", row, "-style", "Card.TFrame"});
  tcl.call({"pack", row, "-fill", "x", "-pady", tk::List{20, 0}});
  // Shared by the button, Escape and the title bar's close control, so it checks that the dialog
  // still exists before destroying it.
  const std::string close = command("library_help_close", [this, dialog] {
    if (interp_->call({"winfo", "exists", dialog}).to_bool()) interp_->call({"destroy", dialog});
  });
  const std::string guide = command("library_help_guide", [this] {
    // An opener failure is shown as a message here and does not leave the button's callback.
    try {
      options_.opener->open(kImportGuideUrl);
    } catch (const core::OsError& e) {
      dialogs_->show_message({tk::MessageKind::error, "Couldn\xe2\x80\x99t open this location", e.message(), ""});
    }
  });
  tcl.call({"ttk::button", row + ".guide", "-text", "Apple\xe2\x80\x99s import guide \xe2\x86\x97", "-command",
            tcl.script(guide)});
  tcl.call({"pack", row + ".guide", "-side", "left"});
  tcl.call({"ttk::button", row + ".ok", "-text", "Got it", "-style", "Accent.TButton", "-command", tcl.script(close)});
  tcl.call({"pack", row + ".ok", "-side", "right"});
  // A binding on a toplevel also receives the keys of the widgets inside it, so Escape works while
  // the button has the focus.
  tcl.bind(dialog, "<Escape>", close);
  tcl.call({"wm", "protocol", dialog, "WM_DELETE_WINDOW", tcl.script(close)});
  // Keeps clicks and keys from the rest of the application until the dialog is destroyed, which
  // releases the grab.
  tcl.call({"grab", "set", dialog});
  tcl.call({"focus", row + ".ok"});  // the keyboard goes where the grab is, so Escape reaches the dialog
}

}  // namespace gui

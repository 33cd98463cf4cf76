// The scan workflow: a filter change drops the shown result, Scan starts the "device-scan" job, and
// its "scan_done" outcome is applied on the window thread.
#include "core/scope_exit.h"
#include "core/text.h"
#include "core/threads.h"
#include "window/app_window.h"
#include "window/library_page.h"
#include "window/needs_attention_page.h"
#include "window/overview.h"
#include "window/scan_job.h"
#include "window/scan_view.h"
#include "window/status_card.h"
#include "window/storage_box.h"
#include "window/texts.h"
#include "window/theme_seam.h"
#include "window/transfer_session.h"

namespace gui {

// Also the first step of on_scan, which must call it before setting the scanning state, because it
// puts state_ back to idle. While the window is busy it changes nothing, so a running job keeps
// its state and its texts.
void AppWindow::invalidate_scan() {
  if (busy()) return;
  last_scan_items_.clear();
  state_ = WindowState::idle;
  // Set up once state_ is idle, this runs on every way out, so the controls are refreshed for the
  // new state even when one of the widget calls below throws.
  const core::ScopeExit refresh([this] { refresh_controls_quietly(); });
  library_->show_no_files("Filters changed. Scan again to refresh your library.");
  overview_->clear_figures();
  status_->set_status("Find the memories you want.");
  status_->set_detail("Your filters are ready. Scan your device to see matching files.");
}

void AppWindow::on_scan() {
  // A closing window starts no new job.
  if (busy() || closing_) return;
  tk::Interp& tcl = *interp_;
  // The filter comes first: when it cannot be made, nothing has changed.
  const FilterArguments args =
      filter_arguments(tcl.get_string(kTypeVar), tcl.get_string(kYearVar), tcl.get_string(kMonthVar));
  ScanFilter filter{rollsift::make_filter(args.year, args.month, args.kind)};

  invalidate_scan();
  // Only a successful scan fills this again, so after a stopped or failed one no details of the
  // earlier device remain.
  last_device_info_ = core::DeviceInfo{};
  storage_->show_waiting_for_scan();
  overview_->show_device_line("\xe2\x97\x8f  Connecting\xe2\x80\xa6", theme::ACCENT);
  // Both clear here and watch in scan_finished return a new generation, and the window has to keep
  // the latest one.
  presence_generation_ = presence_->clear();
  transfer_->forget_retry();
  issues_->clear();
  issues_->set_caption("No issues to report.");

  // The state is set before refresh_controls below, so the controls are drawn for a running scan.
  state_ = WindowState::scanning;
  job_kind_ = JobKind::scan;
  // The window and the job share this event: setting it through scan_stop_ reaches the thread.
  // Each scan makes its own, so a stop meant for an earlier scan cannot end this one.
  core::EventPtr stop = core::make_event();
  scan_stop_ = stop;
  try {
    status_->set_status("Discovering your library\xe2\x80\xa6");
    status_->set_detail("Keep your device unlocked. Large libraries can take a little longer.");
    status_->set_percent("Scanning");
    status_->start_busy_bar();
    refresh_controls();
    // The job holds the channel, its filter and its own stop event; never the window.
    core::start_thread("device-scan", [scan = options_.scan, filter = std::move(filter), stop, channel = events_,
                                       logger = logger_] { run_scan_job(scan, filter, stop, channel, logger); })
        .detach();
  } catch (...) {
    // No job runs: the window must not stay busy waiting for one.
    state_ = WindowState::idle;
    // Resetting the widgets may fail as well. That second error is swallowed so that the caller
    // gets the one that kept the scan from starting; state_ is already idle by then.
    try {
      status_->stop_busy_bar();
      status_->reset_bar();
      status_->set_percent("");
      refresh_controls();
    } catch (...) {
    }
    // The inner handler has ended here, so this rethrows the exception caught by the outer one.
    throw;
  }
}

// Applies one outcome, tested in the order cancelled, error, result. An outcome with none of the
// three only ends the busy display and returns the window to idle.
void AppWindow::scan_finished(const event::ScanDone& done) {
  tk::Interp& tcl = *interp_;
  // The window leaves the scan whatever fails below.
  state_ = WindowState::idle;
  // Made after the state change and before the first widget call, so a throw further down still
  // leaves controls that match an idle window.
  const core::ScopeExit refresh([this] { refresh_controls_quietly(); });
  status_->stop_busy_bar();
  status_->reset_bar();
  status_->set_percent("");

  // A scan that did not finish leaves the cards as its start left them, whatever counts it reported
  // on the way.
  if (done.cancelled || (done.error && !done.error->empty())) overview_->clear_figures();
  // Tested before the error, so a stopped scan that also carries an error text is shown as stopped
  // and adds no row to the issues. An error that is present but empty counts as no error.
  if (done.cancelled) {
    status_->set_status("Scan stopped.");
    status_->set_detail("You can scan again whenever you\xe2\x80\x99re ready.");
    overview_->show_device_line("\xe2\x97\x8f  Ready to connect", theme::ACCENT);
  } else if (done.error && !done.error->empty()) {
    const std::string& error = *done.error;
    status_->set_status("We couldn\xe2\x80\x99t finish the scan.");
    status_->set_detail(
        "Check the cable, unlock your device and tap Trust, then scan again. See Needs attention for details.");
    overview_->show_device_line("\xe2\x97\x8f  Connection needs attention", theme::MUTED);
    issues_->add_row("Device scan", error);
    issues_->set_caption("The scan could not finish. Your files are unchanged.");
    // Brings the tab with the new row to the front, as the status text sends the user there.
    tcl.call({w_.tabs, "select", w_.issues_tab});
    append_log(error, ActivityTag::err);
  } else if (done.result) {
    const core::ScanResult& result = *done.result;
    const core::DeviceInfo& info = result.device;
    last_device_info_ = info;
    // Copied, because the outcome is only borrowed for this call while the window keeps the list
    // until the next scan or filter change.
    last_scan_items_ = result.files;
    // The scan has just read the device, so an earlier unavailable mark no longer holds.
    device_unavailable_ = false;
    presence_generation_ = presence_->watch(info.UDID, info.ConnectionType);
    overview_->show_device_line(connected_line(info), kConnectedColour);
    storage_->show_device(info);
    // 64 bits wide, since a 32-bit sum would overflow after about 2 GB of media. The same total
    // goes to the cards and the log line.
    std::int64_t size = 0;
    for (const core::MediaEntry& entry : result.files) size += entry.size;
    overview_->show_figures(result.counts, size);
    const std::string count = core::group_thousands(static_cast<std::int64_t>(result.files.size()));
    // An empty list is still a success: the figures, the device line and the Library tab are
    // updated in the same way, and only the advice differs.
    if (!result.files.empty()) {
      status_->set_status("Your memories are ready to move.");
      status_->set_detail("Scan complete \xc2\xb7 " + count +
                          " files available on this device. Photos may show additional cloud-only items.");
    } else {
      status_->set_status("No matching files found.");
      status_->set_detail("Try All media with no date filters. Files must be stored on your device to appear.");
    }
    library_->show_files(result.files);
    tcl.call({w_.tabs, "select", w_.files_tab});
    append_log("Scan complete: " + count + " files, " + utils::human_size(static_cast<double>(size)) + ".", ActivityTag::good);
  }
}

}  // namespace gui

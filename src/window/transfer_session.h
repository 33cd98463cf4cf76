// The transfer session of the window: the running transfer and what the last one left.
//
// It starts each run on its "transfer-coordinator" thread and holds the run's ControllerHandle, through
// which Pause, Resume and Stop reach the controller. It knows whether a run is still to be waited for
// (its thread has not ended, or its outcome has not been taken), and keeps what the last run left: its
// receipt, its failed files and its settings, which Retry runs again. It owns no widgets and no Tk; the
// window's transfer workflow shows what it holds.
//
// Window thread only. The coordinator thread holds only the handle, the engine, the sink and the flag it
// clears when it ends, never the session or the window: the window may go once no run is to be waited
// for.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/event.h"
#include "core/records.h"
#include "window/event_channel.h"
#include "window/transfer_coordinator.h"
#include "window/transfer_outcome.h"

namespace gui {

class TransferSession {
 public:
  // ---- A run -------------------------------------------------------------------------------------
  // A run with `settings` is about to start: the last run's receipt, failed files and handle go, and
  // `settings` become what Retry runs with.
  void begin(core::TransferSettings settings);
  // Starts the run of `items` with `settings` on a new "transfer-coordinator" thread, which stops when
  // `cancel` is set and reports through `sink`; from now on the run is waited for. Throws
  // core::ThreadStartError when no thread can be had: the caller then abandons the run.
  void start(std::vector<core::MediaEntry> items, core::TransferSettings settings, core::EventPtr cancel,
             std::shared_ptr<TransferEngine> engine, CoordinatorSink sink);
  // No run was started after all: nothing is waited for, and no handle is kept.
  void abandon();
  // Whether a run is still to be waited for before the window may go: its thread has not ended, or
  // its outcome has not been taken (finish).
  bool pending() const;

  // ---- Pause, Resume and Stop --------------------------------------------------------------------
  // Whether the run has published its controller; Pause and Resume do nothing before.
  bool has_controller() const;
  void pause();
  void resume();
  // Sets the run's stop event under the handle's lock, so a controller published at the same moment is
  // either returned here or finds the event set, and notes the stop's cause. Returns the controller
  // published so far (null: none yet, or no run); the caller decides whether to stop it.
  std::shared_ptr<TransferRun> request_stop(core::StopCause cause = core::StopCause::person);

  // ---- Outcome -----------------------------------------------------------------------------------
  // The run has ended and reported `done`: its handle goes and it is no longer waited for; its failed
  // files and its receipt (when that names an existing regular file) are kept. Returns how to show it
  // (as a run whose device went away when a stop was asked for that cause).
  TransferOutcome finish(const event::TransferDone& done);
  // The last run's receipt, to offer.
  const std::optional<std::string>& manifest_path() const { return manifest_path_; }
  // What Retry runs: the last run's failed files with its settings (none once forgotten).
  const std::vector<core::MediaEntry>& failed_items() const { return failed_items_; }
  const std::optional<core::TransferSettings>& retry_settings() const { return retry_settings_; }
  // A new scan: Retry has nothing left to run.
  void forget_retry();
  // The scanned device is gone: Retry has no settings to run with (the failed files stay).
  void forget_retry_settings();

 private:
  std::shared_ptr<ControllerHandle> handle_;  // the running transfer's controller and stop event
  std::shared_ptr<std::atomic<bool>> thread_alive_;  // cleared by the coordinator thread as it ends
  bool outcome_taken_ = true;                        // finish() took the last run's outcome
  std::optional<core::TransferSettings> retry_settings_;
  std::vector<core::MediaEntry> failed_items_;
  std::optional<std::string> manifest_path_;
};

}  // namespace gui

// The "transfer-coordinator" job: everything blocking about one transfer run, off the window thread.
//
// It creates the destination, opens the CSV receipt when asked, builds the run's controller through a
// TransferEngine (so tests put a fake engine in its place), publishes the controller for Pause and
// Stop, runs it, closes the receipt once and posts one TransferDone, from a guard, whatever happened.
// It holds no reference to the window: only the channel's posting function, a log function and the
// thumbnail request, all safe from any thread and after the window has gone.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/device_api.h"
#include "core/event.h"
#include "core/records.h"
#include "window/event_channel.h"

namespace gui {

// One controller run, as the window uses it.
class TransferRun {
 public:
  virtual ~TransferRun() = default;
  virtual core::TransferSummary run() = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  virtual void stop(core::StopCause cause) = 0;
  virtual std::vector<core::MediaEntry> failed_items() const = 0;
};

// An open receipt.
class Receipt {
 public:
  virtual ~Receipt() = default;
  // Closes it; a second call does nothing. Throws core::PersistenceError.
  virtual void close() = 0;
};

// What a controller reports, already wired to the window.
struct RunCallbacks {
  std::function<void(double percent)> progress;
  std::function<void(const std::string& message)> log;
  std::function<void(const core::TransferStats& stats)> stats;
  std::function<void(const std::string& remote_path, const std::string& reason)> failed;
  std::function<void(const core::SavedFile& saved)> success;
};

// Builds receipts and controllers: the engine in the program, a fake in tests.
class TransferEngine {
 public:
  virtual ~TransferEngine() = default;
  // Creates the receipt exclusively at `path`. Throws core::PersistenceError.
  virtual std::shared_ptr<Receipt> create_receipt(const std::string& path) = 0;
  // A controller for `items` with the settings' values (all but "report"); `receipt` may be null.
  virtual std::shared_ptr<TransferRun> build(const std::vector<core::MediaEntry>& items,
                                             const core::TransferSettings& settings, RunCallbacks callbacks,
                                             const std::shared_ptr<Receipt>& receipt) = 0;
};

// The copyloom controller reaching the device through `cradlebay`, and the ledgermoss receipt.
std::shared_ptr<TransferEngine> make_engine(core::Cradlebay cradlebay);

// The running controller and the run's stop event, under one lock: a Stop either finds the controller
// or leaves the event set before the coordinator tests it, never neither.
class ControllerHandle {
 public:
  explicit ControllerHandle(core::EventPtr cancel) : cancel_(std::move(cancel)) {}
  // Coordinator: publishes the controller. When a stop came first, returns the cause the caller then
  // stops it with (a person's, when any of the stops was a person's).
  std::optional<core::StopCause> publish(std::shared_ptr<TransferRun> run);
  // Window: sets the stop event, notes its cause and returns the controller published so far (null:
  // none yet).
  std::shared_ptr<TransferRun> request_stop(core::StopCause cause);
  std::shared_ptr<TransferRun> get() const;
  bool cancelled() const { return cancel_->is_set(); }
  // Whether a stop of the run was asked because the scanned device went away.
  bool device_gone() const;

 private:
  const core::EventPtr cancel_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::shared_ptr<TransferRun> run_;
  bool person_stop_ = false;
  bool device_gone_ = false;
};

// "transfer_20260102_030405_1a2b3c4d.csv" for that local time and 8 hex digits.
std::string receipt_name(const std::tm& local, std::string_view hex8);
// The first 8 lower-case hex digits of a new random (version 4) UUID.
std::string random_hex8();

struct CoordinatorSink {
  std::function<void(WindowEvent)> post;
  std::function<void(const std::string& message, ActivityTag tag)> log;  // Activity and the log
  std::function<void(const std::string& local_path)> thumbnail;                  // may be empty
};

// The coordinator's body (on the "transfer-coordinator" thread). Posts TransferStarted before the
// run and exactly one TransferDone at its end, also when something unexpected escapes.
void run_coordinator(const std::vector<core::MediaEntry>& items, const core::TransferSettings& settings,
                     const std::shared_ptr<ControllerHandle>& handle, const std::shared_ptr<TransferEngine>& engine,
                     const CoordinatorSink& sink);

}  // namespace gui

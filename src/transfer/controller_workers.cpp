// TransferController worker pool: starting workers, the worker loop, scaling and retrying failures.
#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/errors.h"
#include "core/threads.h"
#include "transfer/controller.h"
#include "transfer/finisher.h"
#include "transfer/foundations.h"
#include "transfer/session.h"

namespace copyloom {
namespace {

// The run's message for a worker's session failure. A connection that cannot be had is the phone's:
// the session's texts are sentences that end with a full stop, the adapter's guards short phrases
// without one; either way the message gets exactly one full stop before its advice. A thread the
// system cannot give is the system's, and its text says so already.
std::string session_failure_message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const core::ThreadStartError& e) {
    return e.message();
  } catch (...) {
  }
  std::string text = core::error_text(error);
  while (!text.empty() && text.back() == '.') text.pop_back();
  return "Cannot connect a transfer worker to the scanned iPhone: " + text + ". Reconnect, unlock, and scan again.";
}

// A worker's view of its session's AFC service: every call goes through to the service, and a failure
// that says the connection is gone is remembered, whichever step of a file met it and whatever that step
// made of the error afterwards (a file's failure keeps only its text).
class WatchedService final : public core::AfcConnection {
 public:
  explicit WatchedService(std::shared_ptr<core::AfcConnection> service) : service_(std::move(service)) {}

  core::Value listdir(const std::string& path) override {
    return watch([&] { return service_->listdir(path); });
  }
  core::Value stat(const std::string& path) override {
    return watch([&] { return service_->stat(path); });
  }
  int64_t fopen(const std::string& path, const std::string& mode) override {
    return watch([&] { return service_->fopen(path, mode); });
  }
  std::string fread(int64_t handle, int64_t count) override {
    return watch([&] { return service_->fread(handle, count); });
  }
  std::string_view fread_view(int64_t handle, int64_t count) override {
    return watch([&] { return service_->fread_view(handle, count); });
  }
  void fclose(int64_t handle) override {
    watch([&] { service_->fclose(handle); });
  }
  void close() override { service_->close(); }
  std::shared_ptr<core::ServiceSocket> service_socket() override { return service_->service_socket(); }
  void set_tessalune_device_id(const std::string& id) override { service_->set_tessalune_device_id(id); }
  std::optional<std::string> tessalune_device_id() const override { return service_->tessalune_device_id(); }

  // True once a call failed because the connection can serve no further request.
  bool lost() const { return lost_.load(); }

 private:
  template <class Call>
  auto watch(Call&& call) -> decltype(call()) {
    try {
      return call();
    } catch (const std::exception& e) {
      if (core::is_connection_lost(e)) lost_ = true;
      throw;
    }
  }

  const std::shared_ptr<core::AfcConnection> service_;
  std::atomic<bool> lost_{false};
};

// One worker's attempts at a new session after its connection was lost, as DeviceAccess::reconnection
// times them.
class NewSessionAttempts {
 public:
  explicit NewSessionAttempts(const DeviceAccess& device) : device_(device) { reset(); }

  // After a failed attempt: waits before the next and returns true, or returns false once the time for
  // attempts is over. Throws TransferCancelled when the stop comes first; the wait ends at once then.
  bool wait_for_next(const core::EventPtr& stop_event) {
    const double now = device_.timing.now();
    if (!first_failure_) first_failure_ = now;
    const double left = *first_failure_ + device_.reconnection.within - now;
    if (left <= 0) return false;
    const double wait = std::min(next_wait_, left);
    next_wait_ = std::min(next_wait_ * 2, device_.reconnection.longest_wait);
    if (stop_event->wait_for(wait)) throw TransferCancelled();
    return true;
  }
  // A session was opened: a later loss has its own time for attempts.
  void reset() {
    first_failure_.reset();
    next_wait_ = device_.reconnection.first_wait;
  }

 private:
  const DeviceAccess& device_;
  std::optional<double> first_failure_;  // when the first attempt since the last session failed
  double next_wait_ = 0;                  // the wait after the next failed attempt
};

}  // namespace

void TransferController::spawn_worker() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  auto slot = std::make_shared<WorkerSlot>();
  slot->wid = static_cast<int64_t>(threads_.size()) + 1;
  // The thread holds the controller, never a bare `this`: a stop or the caller's last reference may
  // go away while it still runs.
  std::shared_ptr<TransferController> self = shared_from_this();
  slot->thread = core::start_thread("transfer-worker-" + std::to_string(slot->wid), [self, slot] { self->worker_loop(slot); });
  threads_.push_back(std::move(slot));
}

void TransferController::worker_loop(const std::shared_ptr<WorkerSlot>& worker) {
  bool counted = true;
  std::shared_ptr<core::AfcConnection> held;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    ++active_workers_;
  }
  emit_worker(*worker, WorkerState::idle);
  // Finishes each file while the worker reads the next; whatever way the worker ends, its last file
  // is finished before the worker counts itself out.
  Finisher finisher("transfer-finisher");
  // A surplus worker counts itself out and leaves, once its last file is finished.
  auto retire = [&] {
    {
      std::lock_guard<std::recursive_mutex> lock(lock_);
      if (active_workers_ <= desired_workers_) return false;
    }
    finisher.drain();  // outside lock_, which the finisher's jobs take
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (active_workers_ <= desired_workers_) return false;
    --active_workers_;
    counted = false;
    return true;
  };
  // A file whose connection was lost with attempts of its copy left: the worker goes on with it first,
  // over its next connection, and neither retires nor ends before it has an outcome.
  std::shared_ptr<FileInHand> carried;
  // The session failure was this worker's to report (the run was not stopping yet).
  bool failure_reported = false;
  bool session_failed = false;
  try {
    // One session at a time, kept for every file. A new one is opened only after a file lost the
    // connection of the last one (a dropped connection, or a phone gone from the bus for a moment) and
    // work is left. A first session that cannot be opened is this worker's session failure; a new one
    // is tried again for a few seconds (NewSessionAttempts) before its failure is.
    bool open_session = !stop_event_->is_set();
    bool renewing = false;
    NewSessionAttempts session_attempts(device_);
    // Before any file is in hand: a thread the system cannot give then leaves no file unaccounted for.
    if (open_session) finisher.start();
    while (open_session) {
      open_session = false;
      bool opened = false;
      auto work = [&](const std::shared_ptr<core::AfcConnection>& service) {
        opened = true;
        session_attempts.reset();
        {
          std::lock_guard<std::recursive_mutex> lock(lock_);
          held = service;
          services_.insert(service);
        }
        WatchedService watched(service);
        while (!stop_event_->is_set()) {
          control_point(stop_event_, pause_event_);
          std::shared_ptr<FileInHand> file = std::move(carried);
          if (!file) {
            if (retire()) break;
            std::optional<core::MediaEntry> entry = q_.try_take();
            if (!entry) break;
            file = std::make_shared<FileInHand>();
            file->remote = entry->path;
            file->size = entry->size;
          }
          // The watched service goes to the file's device steps, so that a lost connection is seen
          // here; the file's finishing on the finisher needs no device.
          carried = process(watched, worker, finisher, std::move(file));
          if (carried || watched.lost()) {
            open_session = true;
            break;
          }
        }
      };
      try {
        afc_session(device_, device_id_, connection_type_, stop_event_, work);
      } catch (const TransferCancelled&) {
        throw;
      } catch (const core::ThreadStartError&) {
        throw;  // the system's, not the phone's: trying again would not help
      } catch (...) {
        if (!renewing || opened || !session_attempts.wait_for_next(stop_event_)) throw;
        open_session = true;
      }
      {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        services_.erase(held);
        held.reset();
      }
      if (open_session) {
        control_point(stop_event_, pause_event_);
        open_session = carried || (!retire() && !q_.empty());
        renewing = true;
      }
    }
  } catch (const TransferCancelled&) {
    // A stop ends the worker quietly.
  } catch (...) {
    session_failed = true;
    if (!stop_event_->is_set()) {
      fatal(session_failure_message(std::current_exception()));
      failure_reported = true;
    }
  }
  finisher.drain();
  if (carried) {
    // Its copy was to go on over a connection that was never had: after this worker's own session
    // failure it fails with the error its connection was lost with, after a stop it is stopped.
    if (!failure_reported) carried->error = std::make_exception_ptr(TransferCancelled());
    finish(*worker, *carried);
  }
  if (session_failed) emit_worker(*worker, WorkerState::failed);
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (held) services_.erase(held);
    if (counted) --active_workers_;
  }
  worker->alive = false;
}

void TransferController::scale_workers(int new_count) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int previous = desired_workers_;
  const int n = clamp_workers(new_count);
  num_workers_ = n;
  desired_workers_ = n;
  if (workers_ready_ && !stop_event_->is_set() && !q_.empty()) {
    for (int i = 0; i < n - previous; ++i) spawn_worker();
  }
}

int TransferController::retry_failed() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!running_.load() || stop_event_->is_set()) return 0;
  const std::vector<core::MediaEntry> failures = failures_.entries();
  failures_.clear();
  for (const auto& entry : failures) q_.put(entry);
  const bool any_alive = std::any_of(threads_.begin(), threads_.end(), [](const auto& slot) { return slot->alive.load(); });
  if (!failures.empty() && !any_alive) spawn_worker();
  return static_cast<int>(failures.size());
}

}  // namespace copyloom

/*
 * Runs one transfer at a time on a detached thread and keeps what it leaves for Retry and the
 * receipt button. The order is begin, start, then finish with the run's report, or abandon when
 * start throws. The handle carries pause, resume and stop to the run in between. Two separate
 * facts, the thread's flag and outcome_taken_, decide whether the run is still pending.
 */
#include "window/transfer_session.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "core/scope_exit.h"
#include "core/threads.h"

namespace gui {

namespace {

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

// Clears the list that failed_items() refers to, so a retry has to copy that list before calling
// this.
void TransferSession::begin(core::TransferSettings settings) {
  retry_settings_ = std::move(settings);
  failed_items_.clear();
  manifest_path_.reset();
  handle_.reset();
}

void TransferSession::start(std::vector<core::MediaEntry> items, core::TransferSettings settings,
                            core::EventPtr cancel, std::shared_ptr<TransferEngine> engine, CoordinatorSink sink) {
  handle_ = std::make_shared<ControllerHandle>(std::move(cancel));
  outcome_taken_ = false;
  auto alive = std::make_shared<std::atomic<bool>>(true);
  thread_alive_ = alive;
  // If this throws, the handle, the raised flag and outcome_taken_ = false are already in place,
  // and pending() stays true until abandon().
  core::start_thread("transfer-coordinator", [items = std::move(items), settings = std::move(settings),
                                              handle = handle_, engine = std::move(engine),
                                              sink = std::move(sink), alive] {
    const core::ScopeExit ended([&alive] { *alive = false; });
    run_coordinator(items, settings, handle, engine, sink);
  }).detach();
}

void TransferSession::abandon() {
  handle_.reset();
  thread_alive_.reset();
  outcome_taken_ = true;
}

bool TransferSession::pending() const {
  // No flag counts as an ended thread. After finish() the flag can still be true for a moment,
  // while the thread unwinds.
  const bool alive = thread_alive_ && thread_alive_->load();
  return alive || !outcome_taken_;
}

bool TransferSession::has_controller() const { return handle_ && handle_->get(); }

void TransferSession::pause() {
  if (std::shared_ptr<TransferRun> run = handle_ ? handle_->get() : nullptr) run->pause();
}

void TransferSession::resume() {
  if (std::shared_ptr<TransferRun> run = handle_ ? handle_->get() : nullptr) run->resume();
}

std::shared_ptr<TransferRun> TransferSession::request_stop(core::StopCause cause) {
  return handle_ ? handle_->request_stop(cause) : nullptr;
}

TransferOutcome TransferSession::finish(const event::TransferDone& done) {
  // Has to be read before the handle is dropped on the next line.
  const bool device_gone = handle_ && handle_->device_gone();
  handle_.reset();
  outcome_taken_ = true;
  TransferOutcome out = decide_outcome(done, is_regular_file, device_gone);
  manifest_path_ = out.manifest_path;
  failed_items_ = done.failed;
  return out;
}

void TransferSession::forget_retry() {
  failed_items_.clear();
  retry_settings_.reset();
}

void TransferSession::forget_retry_settings() { retry_settings_.reset(); }

}  // namespace gui

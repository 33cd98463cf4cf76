// TransferController reporting: the fatal rule, the receipt row, progress and statistics, worker states.
#include <algorithm>

#include "core/errors.h"
#include "transfer/controller.h"
#include "transfer/foundations.h"

namespace copyloom {

void TransferController::fatal(const std::exception_ptr& error) { fatal(core::error_text(error)); }

void TransferController::fatal(const std::string& message) {
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (std::find(errors_.begin(), errors_.end(), message) == errors_.end()) {
      errors_.push_back(message);
      log("Transfer needs attention: " + message);
    }
  }
  // Every call stops the run, also when the message was recorded before. Not a stop().
  stop_event_->set();
  interrupt_sockets();
}

void TransferController::manifest(const std::string& remote, const std::string& local, int64_t size,
                                  int64_t worker, const std::optional<std::string>& error) {
  const bool ok = !error;
  if (!callbacks_.manifest_writer) return;
  try {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    callbacks_.manifest_writer(core::ReceiptRow{remote, local, size, ok, worker, error});
  } catch (...) {
    const std::exception_ptr cause = std::current_exception();
    throw core::PersistenceError("The transfer receipt could not be saved: " + core::error_text(cause), cause);
  }
}

void TransferController::emit_stats() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  core::TransferStats stats;
  stats.files_done = copied_ + skipped_;
  // The share of the run that was dealt with: files settled unseen at the end of the run are
  // failures to report, but no part of what the run got through, and a bar filled with them would
  // read as a finished run.
  const int64_t finished = stats.files_done + static_cast<int64_t>(failures_.size()) - not_reached_;
  const double elapsed = std::max(device_.timing.now() - t0_, 0.000001);
  safe_call(callbacks_.progress_callback, 100.0 * static_cast<double>(finished) / static_cast<double>(std::max<int64_t>(total_, 1)));
  stats.files_total = total_;
  stats.files_per_second = static_cast<double>(stats.files_done) / elapsed;
  stats.bytes_done = bytes_done_;
  stats.bytes_total = bytes_total_;
  stats.bytes_per_second = static_cast<double>(bytes_done_) / elapsed;
  safe_call(callbacks_.stats_callback, stats);
}

std::string worker_state_name(WorkerState state) {
  switch (state) {
    case WorkerState::idle: return "idle";
    case WorkerState::copying: return "copying";
    case WorkerState::converting: return "converting";
    case WorkerState::ok: return "ok";
    case WorkerState::skipped: return "skipped";
    case WorkerState::failed: return "failed";
    case WorkerState::stopped: return "stopped";
  }
  return "idle";
}

void TransferController::emit_worker(const WorkerSlot& worker, WorkerState state, const std::string& last_file,
                                     std::optional<double> mbps) const {
  core::WorkerStatus ws;
  ws.status = worker_state_name(state);
  ws.last_file = last_file;
  // A worker is busy while it copies or converts a file.
  ws.active = state == WorkerState::copying || state == WorkerState::converting;
  ws.files = worker.files.load();
  ws.mbps = mbps;
  safe_call(callbacks_.worker_callback, worker.wid, ws);
}

}  // namespace copyloom

// TransferController reporting: the fatal rule, the receipt row, progress and statistics, worker states.
#include <algorithm>

#include "core/errors.h"
#include "core/timeutil.h"
#include "transfer/controller.h"
#include "transfer/foundations.h"

namespace copyloom {

void TransferController::_fatal(const std::exception_ptr& error) { _fatal(core::error_text(error)); }

void TransferController::_fatal(const std::string& message) {
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (std::find(errors_.begin(), errors_.end(), message) == errors_.end()) {
      errors_.push_back(message);
      _log("Transfer needs attention: " + message);
    }
  }
  // Every call stops the run, also when the message was recorded before. Not a user stop.
  stop_event_->set();
  _interrupt_sockets();
}

void TransferController::_manifest(const std::string& remote, const std::string& local, int64_t size, bool ok,
                                   int64_t worker, const std::optional<std::string>& error) {
  if (!callbacks_.manifest_writer) return;
  try {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    callbacks_.manifest_writer(core::ReceiptRow{remote, local, size, ok, worker, error});
  } catch (...) {
    const std::exception_ptr cause = std::current_exception();
    throw core::PersistenceError("The transfer receipt could not be saved: " + core::error_text(cause), cause);
  }
}

void TransferController::_emit_stats() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  core::TransferStats stats;
  stats.files_done = copied_ + skipped_;
  const int64_t finished = stats.files_done + static_cast<int64_t>(failures_.size());
  const double elapsed = std::max(core::monotonic_seconds() - t0_, 0.000001);
  _safe(callbacks_.progress_callback, 100.0 * static_cast<double>(finished) / static_cast<double>(std::max<int64_t>(total_, 1)));
  stats.files_total = total_;
  stats.files_per_second = static_cast<double>(stats.files_done) / elapsed;
  stats.bytes_done = bytes_done_;
  stats.bytes_total = bytes_total_;
  stats.bytes_per_second = static_cast<double>(bytes_done_) / elapsed;
  _safe(callbacks_.stats_callback, stats);
}

void TransferController::_emit_worker(const WorkerSlot& worker, const std::string& status, const std::string& last_file,
                                      std::optional<double> mbps, bool active) const {
  core::WorkerStatus ws;
  ws.status = status;
  ws.last_file = last_file;
  ws.active = active;
  ws.files = worker.files.load();
  ws.mbps = mbps;
  _safe(callbacks_.worker_callback, worker.wid, ws);
}

}  // namespace copyloom

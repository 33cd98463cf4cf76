// TransferController::run: plans the run, starts the workers and waits for them, then, in every case,
// stops what is left, settles the files still queued, closes the checkpoint, reports the final
// statistics and one outcome line.
#include <algorithm>

#include "core/errors.h"
#include "core/text.h"
#include "core/timeutil.h"
#include "store/ledgermoss.h"
#include "transfer/controller.h"
#include "transfer/foundations.h"

namespace copyloom {
namespace {

// The reason given to a file still queued when the run ended without a fatal message or a stop():
// a retry put it back just as every worker had found the queue empty.
constexpr const char* kNotReachedReason =
    "The transfer ended before this file was copied. Retry the failed files.";

}  // namespace

core::TransferSummary TransferController::run() {
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (started_) {
      throw core::RuntimeError("A transfer controller can only run once. Create a new run to retry files.");
    }
    started_ = true;
    running_ = true;
  }
  t0_ = device_.timing.now();

  if (!stop_event_->is_set()) {
    try {
      prepare();
      log("Transferring " + core::group_thousands(total_) + " files with " + std::to_string(num_workers()) +
           " workers.");
      {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        workers_ready_ = true;
        const int64_t count = std::min<int64_t>(total_, num_workers_);
        for (int64_t i = 0; i < count; ++i) spawn_worker();
      }
      join();
    } catch (const TransferCancelled&) {
      // The stop decides the outcome below.
    } catch (...) {
      fatal(std::current_exception());
    }
  }

  stop_event_->set();
  join();
  drain_queue();
  close_journal();
  running_ = false;
  emit_stats();
  log_outcome();
  return summary();
}

void TransferController::drain_queue() {
  // No worker is alive now, so nothing else takes entries.
  while (std::optional<core::MediaEntry> entry = q_.try_take()) {
    std::optional<std::string> reason;
    {
      std::lock_guard<std::recursive_mutex> lock(lock_);
      // A stop() leaves its files unreported. Otherwise a file still queued was never processed:
      // it failed, with the run's first fatal message, or, without one (a retry re-queued it as the
      // last worker was ending), with a request to retry. Dropping it would report a clean run.
      if (!cancelled_.load()) {
        reason = errors_.empty() ? std::string(kNotReachedReason) : errors_.front();
        const size_t before = failures_.size();
        failures_.set(entry->path, entry->size);
        if (failures_.size() > before) ++not_reached_;
      }
    }
    if (reason) safe_call(callbacks_.failed_callback, entry->path, *reason);
  }
}

void TransferController::close_journal() {
  if (!journal_) return;
  try {
    journal_->close();
  } catch (...) {
    fatal("Could not finish the transfer checkpoint: " + core::error_text(std::current_exception()));
  }
}

void TransferController::log_outcome() {
  bool issues = false;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    issues = !errors_.empty() || !failures_.empty();
  }
  if (cancelled_.load()) {
    log("Transfer stopped. Start again to resume verified copies.");
  } else if (issues) {
    log("Transfer finished with issues. Review the failed files and retry.");
  } else {
    log("Transfer complete. All selected files are saved and verified.");
  }
}

}  // namespace copyloom

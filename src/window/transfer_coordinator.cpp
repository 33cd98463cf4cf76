/*
 * Runs one transfer from start to finish on a background thread and reports to the window through
 * posted events. The run is built by the engine and published in a handle shared with the window,
 * whose lock orders a stop request against that publication. Failures are gathered as text in a
 * single TransferDone instead of leaving the function. That event is posted by a scope guard,
 * after the receipt has been closed and the failed items collected.
 */
#include "window/transfer_coordinator.h"

#include <filesystem>
#include <optional>
#include <random>
#include <system_error>

#include "diagnostics/diagnostics.h"
#include "core/errors.h"
#include "core/posix_io.h"
#include "core/scope_exit.h"
#include "core/threads.h"

namespace gui {

namespace {

// Never destroyed: the coordinator thread is detached and may still log while the process exits.
const diagnostics::Logger& logger() {
  static const auto* instance = new diagnostics::Logger("gui");
  return *instance;
}

}  // namespace

std::optional<core::StopCause> ControllerHandle::publish(std::shared_ptr<TransferRun> run) {
  std::lock_guard<std::mutex> lock(mutex_);
  run_ = std::move(run);
  if (!cancel_->is_set()) return std::nullopt;
  // A device loss is returned only when it is the sole cause noted. With both flags set, or with
  // the event set and neither flag, the answer is a person's stop.
  return person_stop_ || !device_gone_ ? core::StopCause::person : core::StopCause::device_gone;
}

// The cause and the event change under the lock publish() takes, so publish() can't see one
// without the other. A null return means no run is published yet; the later publish() then hands
// the cause to the coordinator.
std::shared_ptr<TransferRun> ControllerHandle::request_stop(core::StopCause cause) {
  std::lock_guard<std::mutex> lock(mutex_);
  (cause == core::StopCause::device_gone ? device_gone_ : person_stop_) = true;
  cancel_->set();
  return run_;
}

bool ControllerHandle::device_gone() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_gone_;
}

std::shared_ptr<TransferRun> ControllerHandle::get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return run_;
}

std::string receipt_name(const std::tm& local, std::string_view hex8) {
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  return "transfer_" + std::string(stamp) + "_" + std::string(hex8) + ".csv";
}

std::string random_hex8() {
  // One generator per thread, seeded on first use, so no lock is needed.
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> word;
  char text[9];
  // Zero padding keeps the length fixed: 255 gives "000000ff". The ninth byte of the buffer is for
  // the terminator.
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(word(generator)));
  return text;
}

void run_coordinator(const std::vector<core::MediaEntry>& items, const core::TransferSettings& settings,
                     const std::shared_ptr<ControllerHandle>& handle, const std::shared_ptr<TransferEngine>& engine,
                     const CoordinatorSink& sink) {
  // These three are declared before the guard so that they are destroyed after it; the guard still
  // reads `done` while the function unwinds.
  event::TransferDone done;
  std::shared_ptr<Receipt> receipt;
  std::shared_ptr<TransferRun> controller;

  // The final steps run however the guarded part ended, and the event is posted even when they fail.
  const core::ScopeExit post_done([&] {
    try {
      // Read at the very end, so a stop that arrived during the run counts too.
      done.cancelled = handle->cancelled();
      sink.post(std::move(done));
    } catch (...) {
      // The guard runs during scope exit, where an exception must not escape, so a failed post is
      // reported here.
      core::report_background_error(std::current_exception());
    }
  });

  try {
    core::TransferSettings options = settings;
    const bool report = options.report;
    // The receipt is created here and handed to the engine separately, so the flag is remembered
    // and then cleared in the copy of the settings.
    options.report = false;
    const std::filesystem::path dest(options.dest_root);
    // A stop that came before the start skips the folders, the receipt and the run, but
    // TransferDone is still posted.
    if (!handle->cancelled()) {
      core::create_folders(dest.string());
      if (report) {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        done.manifest_path = (dest / receipt_name(local, random_hex8())).string();
        receipt = engine->create_receipt(*done.manifest_path);
      }
      RunCallbacks callbacks;
      // The callbacks capture copies of the sink's functions, not the sink itself, because the
      // handle may keep the run alive after this function has returned.
      const auto post = sink.post;
      callbacks.progress = [post](double percent) { post(event::Progress{percent}); };
      callbacks.log = [log = sink.log](const std::string& message) { log(message, ActivityTag::info); };
      callbacks.stats = [post](const core::TransferStats& stats) { post(event::Stats{stats}); };
      callbacks.failed = [post](const std::string& path, const std::string& reason) {
        post(event::Failed{path, reason});
      };
      callbacks.success = [thumbnail = sink.thumbnail](const core::SavedFile& saved) {
        if (thumbnail) thumbnail(saved.local_path);
      };
      controller = engine->build(items, options, std::move(callbacks), receipt);
      // Published before run() so that the window can reach the controller while run() blocks. A
      // stop that came earlier found no controller to act on, so it is applied here.
      if (const std::optional<core::StopCause> stopped = handle->publish(controller)) controller->stop(*stopped);
      sink.post(event::TransferStarted{});
      done.summary = controller->run();
    }
  } catch (...) {
    logger().log(diagnostics::Level::error, "Transfer could not finish", std::current_exception());
    done.error = core::error_text(std::current_exception());
  }

  try {
    if (receipt) {
      try {
        receipt->close();
      } catch (...) {
        logger().log(diagnostics::Level::error, "Could not close CSV report", std::current_exception());
        std::string text = "Could not finish the CSV report: " + core::error_text(std::current_exception());
        // Keeps both reasons: an earlier error "A" becomes "A; Could not finish the CSV report:
        // ...".
        done.error = done.error ? *done.error + "; " + text : text;
      }
    }
    // Also reached when run() threw, since the controller was already assigned; the items it lists
    // as failed are still reported.
    if (controller) done.failed = controller->failed_items();
  } catch (...) {
    logger().log(diagnostics::Level::error, "Transfer could not finish", std::current_exception());
    // An error already recorded is kept, as it came first.
    if (!done.error) done.error = core::error_text(std::current_exception());
  }
}

}  // namespace gui

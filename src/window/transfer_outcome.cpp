/*
 * Turns the end report of a run into the texts, state and error list the window shows, and counts
 * failed files so that the list stays short. decide_outcome works in passes: it settles the
 * receipt and the errors, then the counts, then one of three kinds, and last lets a lost device
 * replace the heading and detail. It touches no widgets, and the file check is passed in by the
 * caller.
 */
#include "window/transfer_outcome.h"

#include "core/text.h"

namespace gui {

TransferOutcome decide_outcome(const event::TransferDone& done,
                               const std::function<bool(const std::string& path)>& is_regular_file,
                               bool device_gone) {
  TransferOutcome out;
  if (done.manifest_path && !done.manifest_path->empty() && is_regular_file(*done.manifest_path)) {
    out.manifest_path = done.manifest_path;
  }
  std::optional<std::string> error = done.error;
  if (error && error->empty()) error.reset();
  // A report with no summary, no error and no cancel says nothing about what was saved. Without
  // this sentence it would fall through to the success texts.
  if (!done.summary && !error && !done.cancelled) {
    error = "The transfer ended without a completion report. Review the activity and try again.";
  }
  const core::TransferSummary summary = done.summary.value_or(core::TransferSummary{});
  out.errors = summary.errors;
  if (error) out.errors.push_back(*error);
  const bool stopped = done.summary ? summary.stopped : done.cancelled;
  const std::int64_t count = done.summary ? summary.failed : static_cast<std::int64_t>(done.failed.size());
  const std::string copied = core::group_thousands(summary.copied);
  const std::string skipped = core::group_thousands(summary.skipped);

  out.state = (stopped || count != 0 || !out.errors.empty()) ? WindowState::idle : WindowState::complete;
  // Trouble outranks a stop: a stopped run with 2 failed files reads "needs attention", not
  // "Stopped safely."
  if (!out.errors.empty() || count != 0) {
    out.kind = TransferOutcome::Kind::needs_attention;
    out.status = "Your transfer needs attention.";
    out.detail = copied + " copied \xc2\xb7 " + skipped + " verified from earlier transfers \xc2\xb7 " +
                 core::group_thousands(count) + " failed. Review the details below.";
    out.percent = "Needs attention";
  } else if (stopped) {
    out.kind = TransferOutcome::Kind::stopped;
    out.status = "Stopped safely.";
    out.detail = copied + " files copied \xc2\xb7 " + skipped + " already saved. Start again with the same options to resume.";
    out.percent = "Stopped";
  } else {
    out.kind = TransferOutcome::Kind::success;
    out.status = "Your memories are home.";
    out.detail = copied + " files copied \xc2\xb7 " + skipped + " verified from earlier transfers. Open your folder to enjoy them.";
    out.percent = "100%";
  }
  // Comes last so that it overrides the texts chosen above; kind, percent and errors stay as they
  // were.
  if (device_gone) {
    out.state = WindowState::idle;
    out.status = kDeviceDisconnectedStatus;
    out.detail = kDeviceDisconnectedDetail;
  }
  return out;
}

FailedRowLimit::Action FailedRowLimit::count_one() {
  if (shown_ < kShown) {
    ++shown_;
    return Action::add_row;
  }
  return count_hidden(1);
}

FailedRowLimit::Action FailedRowLimit::count_hidden(std::int64_t n) {
  // Read before adding: from 0, count_hidden(5) asks for a new row, and a later count_hidden(1)
  // makes 6 and asks for an update.
  const bool first = hidden_ == 0;
  hidden_ += n;
  return first ? Action::add_more_row : Action::update_more_row;
}

std::pair<std::string, std::string> more_failed_row(std::int64_t hidden) {
  const std::string n = core::group_thousands(hidden);
  return {"+ " + n + (hidden == 1 ? " more file" : " more files"),
          n + (hidden == 1 ? " more file failed" : " more files failed") +
              ". Retry failed files tries every failed file again."};
}

}  // namespace gui

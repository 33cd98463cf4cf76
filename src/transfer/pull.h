// The verified copy of one device file: streamed into a temporary file in the final folder and checked
// (size and revision before and after); then synced and published under its final name, which it never
// replaces, by pull_file itself or, when the caller takes the temporary file over
// (PullOptions::hand_over), by the caller through publish_staged, off the device's path. A file under
// its final name is therefore always complete and matches the device file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/device_api.h"
#include "core/event.h"
#include "core/records.h"
#include "transfer/foundations.h"
#include "transfer/revision.h"
#include "transfer/staging.h"

namespace copyloom {

// (true, none) once the copy is published; (false, error text) after the last failed attempt, or at
// once when the folder cannot be created or a failed attempt's temporary file cannot be removed.
using PullResult = core::PullResult;

inline constexpr int64_t kDefaultChunk = 1048576;

struct PullOptions {
  int retries = 3;                             // attempts; fewer than 1 counts as 1
  int64_t chunk = kDefaultChunk;               // largest read request
  std::optional<int64_t> expected_size;        // the size the scan reported
  core::EventPtr stop_event;                   // the run's stop and pause events; either may be null
  core::EventPtr pause_event;
  std::optional<std::string> expected_revision;  // the caller's token from its own stat just before
  // The stat the caller took of the device file just before (its size and token already checked
  // against expected_size and expected_revision): the call's first attempt starts from it instead of
  // asking the device again. Later attempts read their own.
  const core::Value* first_stat = nullptr;
  // When set, a successful attempt ends once the device file is read and found unchanged: the written,
  // still open and unsynced temporary file is handed over here instead of being synced and published,
  // and the caller finishes it with publish_staged (off the device's path). The result is then (true,
  // none) with nothing published yet.
  std::unique_ptr<StagingFile>* hand_over = nullptr;
  // When set, receives the SHA-256 (as ledgermoss::Sha256 gives it) of the bytes the successful attempt
  // read from the device and wrote: the digest of the verified copy, taken as it is written.
  std::string* sha256 = nullptr;
  // The number of this call's first attempt: 1, or where a copy that went on from an earlier call (see
  // below) left off. `retries` caps the attempts of the whole copy, counted across calls.
  int first_attempt = 1;
  // When set, an attempt that failed because its connection is lost (core::is_connection_lost) and is
  // not the last ends the call after its "Retrying" line and back-off: the result is (false, the
  // error), and this receives the next attempt's number, for the caller to go on with (first_attempt)
  // on a new connection. A retry on the lost connection could only fail again. Unset, every attempt
  // runs on `service`.
  int* next_attempt_on_new_connection = nullptr;
  // Replaces the back-off wait between attempts (tests). Receives the seconds to wait and returns
  // true when the stop was requested meanwhile. Default: wait on stop_event, or sleep without one.
  std::function<bool(double seconds)> backoff_wait_for_testing;
};

// The end of a verified copy: syncs and closes `staging`, checks that nothing exists at `local_path`
// (without following links) and publishes the file under that name; a leftover second name of the
// published file is reported through log_callback. When `published_lock` is given, it receives the
// descriptor that holds the file's lock: a copy published under a temporary name stays locked while
// the caller settles it. Throws core::OsError (or core::FileExistsError) on failure; the temporary
// file then stays with `staging`, whose owner removes it.
void publish_staged(StagingFile& staging, const std::string& local_path, const LogCallback& log_callback = {},
                    core::UniqueFd* published_lock = nullptr);

// Copies `remote_path` of `service` to `local_path` (mapped by compute_local_path and reserved by the
// caller: two callers must never share one). Creates missing folders, each synced into its parent.
// Each attempt: control point; stat (size must equal expected_size, the token expected_revision);
// stream in requests of at most `chunk` bytes with a control point before each; received count must
// equal the size; control point; stat again (size and token unchanged); fsync and close; the final
// name must be free; publish. A failed attempt removes its temporary file, logs "Retrying <name>
// (k/n): <error>" (the name as core::display_path shows it) and waits 0.25 s × k; after an attempt
// that lost its connection the call may end there instead (PullOptions::next_attempt_on_new_connection).
// Log lines go through log_callback, guarded as safe_call does.
// Throws TransferCancelled when a stop is requested (at a control point, during the back-off, or any
// failure while the stop event is set, which is how a read cut by the session's shutdown ends); the
// failure is then attached as its nested cause. No temporary file is left behind unless removing it
// failed, which is logged.
PullResult pull_file(core::AfcConnection& service, const std::string& remote_path, const std::string& local_path,
                      const LogCallback& log_callback = {}, const PullOptions& options = {});

// The step between two attempts of a copy, after `attempt` (of options.retries) failed with `error` and
// is not the last: logs "Retrying <name> (k/n): <error>" and waits 0.25 s × k. Throws TransferCancelled
// when the stop is requested meanwhile. pull_file takes it between its attempts; a caller whose own
// request for the copy's first attempt (the stat it passes as first_stat) lost the connection takes it
// before the copy goes on over a new connection.
void wait_to_retry(const std::string& remote_path, int attempt, const std::string& error,
                   const LogCallback& log_callback, const PullOptions& options);

}  // namespace copyloom

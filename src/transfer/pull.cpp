/*
 * Copies one file from the phone to a local path through a temporary file, with retries. Each
 * attempt stats the source, streams it into staging, stats it again and publishes only when size
 * and revision still match, so a source seen to change is not published. The retry loop owns the
 * staging pointer that an attempt fills, and clears it away before the next try. Ordinary failures
 * of an attempt come back as a result with its text; cancellation leaves as an exception.
 */
#include "transfer/pull.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <memory>
#include <thread>

#include "core/afc_stat.h"
#include "core/errors.h"
#include "core/posix_io.h"
#include "core/text.h"
#include "store/ledgermoss.h"

namespace copyloom {
namespace {

// "st_size" as the byte count the copy checks against.
int64_t size_of(const core::Value& metadata) {
  if (const std::optional<int64_t> size = core::stat_size(metadata)) return *size;
  throw core::ValueError("The iPhone did not report a usable file size.");
}

// Empty for a bare file name, in which case pull_file creates no folder.
std::string folder_of(const std::string& local_path) {
  return std::filesystem::path(local_path).parent_path().string();
}

// One attempt's copy from stat to publish. `staging` receives the temporary file so that the caller
// can remove it on failure.
void attempt(core::AfcConnection& service, const std::string& remote_path, const std::string& local_path,
             const std::string& folder, const LogCallback& log_callback, const PullOptions& options,
             bool first_attempt, std::unique_ptr<StagingFile>& staging) {
  control_point(options.stop_event, options.pause_event);

  std::optional<int64_t> size = options.expected_size;
  // A stat supplied by the caller serves only the first attempt of this call; a retry must see the
  // source as it is now.
  const core::Value before = first_attempt && options.first_stat ? *options.first_stat : service.stat(remote_path);
  const int64_t current = size_of(before);
  const std::optional<std::string> start_token = source_revision_of(before);
  if (size && *size != current) {
    throw core::OsError("The source changed since the scan (" + core::group_thousands(*size) + " to " +
                        core::group_thousands(current) + " bytes). Scan again.");
  }
  // A source without a revision token also differs from an expected one, so it is refused too.
  if (options.expected_revision && start_token != options.expected_revision) {
    throw core::OsError("The source changed before copying. Scan again.");
  }
  size = current;

  // Created only after the checks above, so a refused source leaves no temporary file.
  staging = std::make_unique<StagingFile>(folder);
  std::optional<ledgermoss::Sha256> digest;
  if (options.sha256) digest.emplace(local_path);
  int64_t received = 0;
  const int64_t chunk = std::max<int64_t>(options.chunk, 1);
  const int64_t handle = service.fopen(remote_path, "r");
  try {
    // With 10 bytes and a chunk of 4 the requests are 4, 4 and 2. An empty source skips the loop
    // and is still published.
    while (received < *size) {
      control_point(options.stop_event, options.pause_event);
      // Each chunk lands in the service's own buffer, which the next one reuses.
      const std::string_view data = service.fread_view(handle, std::min(chunk, *size - received));
      // Ends the loop when the source runs short; the byte count below turns that into a failure.
      if (data.empty()) break;
      staging->write(data);
      if (digest) digest->update(data);
      received += static_cast<int64_t>(data.size());
    }
  } catch (...) {
    // The handle goes in every case; the loop's own failure says more than the close's.
    try {
      service.fclose(handle);
    } catch (...) {
    }
    throw;
  }
  // Kept outside the try so that a failing close is not followed by a second close of the same
  // handle.
  service.fclose(handle);

  if (received != *size) {
    throw core::OsError("Incomplete copy: expected " + core::group_thousands(*size) + " bytes, received " +
                        core::group_thousands(received) + ".");
  }
  control_point(options.stop_event, options.pause_event);
  const core::Value after = service.stat(remote_path);
  // When neither stat yields a token the two compare equal, and the size alone decides.
  if (size_of(after) != *size || source_revision_of(after) != start_token) {
    throw core::OsError("The source changed while it was being copied. Scan again.");
  }
  // Set only once the source has proved unchanged, but before publishing, so a failed publish
  // still leaves it filled.
  if (digest) *options.sha256 = digest->hex_digest();

  // The receiver gets the file before publish_staged has synced and closed it, and has to publish
  // it. The move empties `staging`, so pull_file's cleanup leaves the file alone.
  if (options.hand_over) {
    *options.hand_over = std::move(staging);
    return;
  }
  publish_staged(*staging, local_path, log_callback);
}

}  // namespace

// Syncs before the final name appears, so that name does not point at data still waiting to be
// written out. An existing link counts as output even when its target is gone.
void publish_staged(StagingFile& staging, const std::string& local_path, const LogCallback& log_callback,
                    core::UniqueFd* published_lock) {
  staging.sync_and_close();
  if (lexists(local_path)) {
    throw core::FileExistsError("The output appeared during copying: " + local_path, EEXIST);
  }
  if (const auto leftover = staging.publish(local_path, published_lock)) {
    // Published all the same: only a second name of the finished file is left behind.
    safe_call(log_callback, leftover_staging_line(staging.path(), *leftover));
  }
}

namespace {

// True means stop was requested. Without a stop event the sleep runs its full length.
bool default_backoff_wait(const core::EventPtr& stop_event, double seconds) {
  if (stop_event) return stop_event->wait_for(seconds);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return false;
}

// Removes a temporary file still on record when the copy ends, logging a failure.
void final_cleanup(std::unique_ptr<StagingFile>& staging, const LogCallback& log_callback) noexcept {
  if (!staging || !staging->on_record()) return;
  try {
    staging->remove();
  } catch (const std::exception& e) {
    safe_call(log_callback, "Could not remove an unfinished temporary file " + staging->path() + ": " +
                            core::error_text(e));
    staging->forget();  // reported once; the destructor must not try again silently
  }
}

}  // namespace

void wait_to_retry(const std::string& remote_path, int attempt, const std::string& error,
                   const LogCallback& log_callback, const PullOptions& options) {
  safe_call(log_callback, "Retrying " + core::display_path(core::file_name_of(remote_path)) + " (" +
                              std::to_string(attempt) + "/" + std::to_string(std::max(options.retries, 1)) +
                              "): " + error);
  // The wait grows with the attempt: 0.25 s after the first, 0.5 s after the second.
  const double seconds = 0.25 * attempt;
  const bool stopped = options.backoff_wait_for_testing ? options.backoff_wait_for_testing(seconds)
                                                        : default_backoff_wait(options.stop_event, seconds);
  if (stopped) throw TransferCancelled();
}

PullResult pull_file(core::AfcConnection& service, const std::string& remote_path, const std::string& local_path,
                      const LogCallback& log_callback, const PullOptions& options) {
  const std::string folder = folder_of(local_path);
  if (!folder.empty()) {
    try {
      core::create_folders(folder);
    } catch (const core::OsError& e) {
      // A folder that cannot be created ends the copy without a retry.
      return {false, e.message()};
    }
  }

  const int attempts = std::max(options.retries, 1);
  std::unique_ptr<StagingFile> staging;
  // Declared after `staging`, so it is destroyed first, while the pointer is still valid. It
  // covers every way out, including cancellation.
  struct Cleanup {
    std::unique_ptr<StagingFile>& staging;
    const LogCallback& log;
    ~Cleanup() { final_cleanup(staging, log); }
  } cleanup{staging, log_callback};

  const int first = std::max(options.first_attempt, 1);
  for (int k = first; k <= attempts; ++k) {
    std::string error;
    std::exception_ptr failure;
    bool connection_lost = false;
    try {
      attempt(service, remote_path, local_path, folder, log_callback, options, k == first, staging);
      return {true, std::nullopt};
    } catch (const TransferCancelled&) {
      throw;
    } catch (const std::exception& e) {
      error = core::error_text(e);
      failure = std::current_exception();
      connection_lost = core::is_connection_lost(e);
    } catch (...) {
      error = "unknown error";
      failure = std::current_exception();
    }

    if (staging) {
      try {
        staging->remove();
      } catch (const std::exception& e) {
        // No retry while the old temporary file remains; Cleanup tries the removal once more if it
        // is still on record.
        return {false, core::error_text(e)};
      }
    }
    // A failure that coincides with a stop request is reported as cancellation, with the original
    // error nested inside.
    if (options.stop_event && options.stop_event->is_set()) {
      try {
        std::rethrow_exception(failure);
      } catch (...) {
        std::throw_with_nested(TransferCancelled());
      }
    }
    if (k == attempts) return {false, error};
    wait_to_retry(remote_path, k, error, log_callback, options);
    // If attempt 1 of 3 loses the connection, 2 is stored after the wait, ready to be passed back
    // as `first_attempt`. A loss on the last attempt stores nothing, since the loop has already
    // returned.
    if (connection_lost && options.next_attempt_on_new_connection) {
      *options.next_attempt_on_new_connection = k + 1;
      return {false, error};
    }
  }
  return {false, "unknown error"};  // not reached: the last attempt returns
}

}  // namespace copyloom

// TransferController: processing one file, from its first test to its outcome, and name reservation.
//
// Every file ends in exactly one way: saved, reused, failed or stopped. No error of a single file
// leaves process; a checkpoint or receipt that cannot be written is recorded as the file's failure
// and then made fatal for the run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "core/afc_stat.h"
#include "core/device_api.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/posix_io.h"
#include "core/text.h"
#include "core/timeutil.h"
#include "store/ledgermoss.h"
#include "transfer/controller.h"
#include "transfer/finisher.h"
#include "transfer/foundations.h"
#include "transfer/heic.h"
#include "transfer/paths.h"
#include "transfer/pull.h"
#include "transfer/revision.h"
#include "transfer/staging.h"

namespace copyloom {
namespace {

namespace fs = std::filesystem;
using core::stat_size;

// A hidden name in the folder of `beside` for a copy that is not published yet; it carries the
// staging prefix and suffix, so a run killed while it exists leaves only a hidden temporary file.
std::string hidden_name_beside(const std::string& beside) {
  return fs::path(beside).parent_path().string() + "/" + temporary_name("unpublished-");
}

// True when both regular files hold the same bytes. Any failure to read either counts as different.
// Calls `check` (a control point) between blocks.
bool same_bytes(const std::string& a, const std::string& b, const std::function<void()>& check) {
  try {
    const core::UniqueFd fa = core::open_file(a, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const core::UniqueFd fb = core::open_file(b, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat sa {}, sb {};
    if (::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0) return false;
    if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
    constexpr size_t kBlock = 1 << 20;
    std::string ba(kBlock, '\0'), bb(kBlock, '\0');
    for (;;) {
      check();
      const size_t na = core::read_full(fa.get(), ba.data(), ba.size(), a);
      const size_t nb = core::read_full(fb.get(), bb.data(), bb.size(), b);
      if (na != nb) return false;
      if (na == 0) return true;
      if (std::memcmp(ba.data(), bb.data(), na) != 0) return false;
    }
  } catch (const core::OsError&) {
    return false;
  }
}

}  // namespace


std::string TransferController::reserve_path(const std::string& candidate) {
  std::lock_guard<std::mutex> lock(path_lock_);
  // The folder in the canonical form the destination root has: a link is followed whether or not its
  // target exists yet, so where a link leads decides, not what stands there now.
  if (!core::components_below(dest_root_, core::canonical_path(core::parent_of(candidate)))) {
    throw core::ValueError("The destination contains a link outside the selected folder.");
  }
  std::string name = candidate;
  for (int64_t number = 1; lexists(name) || reserved_.count(name) != 0; ++number) name = numbered_path(candidate, number);
  reserved_.insert(name);
  return name;
}

std::vector<std::string> TransferController::unrecorded_copies(const std::string& remote, const std::string& candidate,
                                                                const std::string& reserved, int64_t size) {
  // reserve_path handed out the first name that neither exists nor is reserved, so every name before
  // `reserved` exists or belongs to another file of this run (which is never taken).
  std::vector<std::string> found;
  {
    std::lock_guard<std::mutex> lock(path_lock_);
    std::string name = candidate;
    for (int64_t number = 1; name != reserved; ++number) {
      struct stat st {};
      if (reserved_.count(name) == 0 && ::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          st.st_size == size) {
        found.push_back(name);
      }
      name = numbered_path(candidate, number);
    }
  }
  // A copy that the checkpoint records for another device file is that file's, however alike the
  // bytes: each device file keeps a copy and a row of its own.
  std::erase_if(found, [&](const std::string& name) { return journal_->recorded_for_another_file(remote, name); });
  return found;
}

std::optional<std::string> TransferController::claim_identical_copy(const std::string& fresh,
                                                                     const std::vector<std::string>& earlier,
                                                                     const std::string& reserved) {
  for (const std::string& name : earlier) {
    if (!same_bytes(name, fresh, [this] { finishing_point(stop_event_, pause_event_, person_stop_); })) continue;
    // Another file of this run with the same bytes may have claimed this copy meanwhile: one copy
    // stands for one device file only.
    std::lock_guard<std::mutex> lock(path_lock_);
    if (reserved_.insert(name).second) {
      reserved_.erase(reserved);  // the name held for the fresh copy is free again
      return name;
    }
  }
  return std::nullopt;
}

std::string TransferController::settle_fresh_copy(const std::string& fresh, const std::vector<std::string>& earlier,
                                                   const std::string& reserved) {
  // The fresh copy is removed however this ends, unless it was published.
  struct Hidden {
    const std::string& path;
    bool keep = false;
    ~Hidden() {
      if (!keep) ::unlink(path.c_str());
    }
  } hidden{fresh};
  if (std::optional<std::string> kept = claim_identical_copy(fresh, earlier, reserved)) return *kept;
  const std::optional<std::string> leftover = publish_file(fresh, reserved);
  hidden.keep = true;
  if (leftover) safe_call(callbacks_.log_callback, leftover_staging_line(fresh, *leftover));
  return reserved;
}

std::string TransferController::make_jpeg_copy(const std::string& remote, const std::string& photo,
                                               const std::string& photo_sha256) {
  // A run that ended between publishing a JPEG and recording it left that JPEG unrecorded under the
  // name this one would take. The encoder is deterministic, so the fresh JPEG is made under a hidden
  // name first and an earlier one with the very same bytes is kept instead of it.
  require_heic_decoder(heic_decoder_available_);
  const std::string candidate = core::splitext(photo).first + ".jpg";
  const std::string reserved = reserve_path(candidate);
  StagingFile staged(fs::path(reserved).parent_path().string());  // removed on return unless published
  try {
    write_jpeg_copy(photo, staged, photo_sha256, decode_stop_);
  } catch (const photo::DecodeStopped&) {
    // Cut by a stop, as any request of the file: it ends stopped, unrecorded, and the next run makes
    // its JPEG from the copy published here.
    throw TransferCancelled();
  }
  struct stat st {};
  if (::lstat(staged.path().c_str(), &st) != 0) throw core::os_error("Cannot inspect " + staged.path(), errno);
  const std::vector<std::string> earlier = unrecorded_copies(remote, candidate, reserved, st.st_size);
  if (std::optional<std::string> kept = claim_identical_copy(staged.path(), earlier, reserved)) return *kept;
  publish_jpeg_copy(staged, reserved, callbacks_.log_callback);
  safe_call(callbacks_.log_callback, created_jpeg_line(reserved));
  return reserved;
}

void TransferController::failure(const std::string& remote, int64_t size, const std::string& local,
                                  const WorkerSlot& worker, const std::exception_ptr& error) {
  const std::string text = core::error_text(error);
  const std::string name(core::file_name_of(remote));
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    failures_.set(remote, size);
  }
  log("Could not finish " + core::display_path(core::file_name_of(remote)) + ": " + text);
  safe_call(callbacks_.failed_callback, remote, text);
  emit_worker(worker, WorkerState::failed, name);
  bool persistence = false;
  try {
    std::rethrow_exception(error);
  } catch (const core::PersistenceError&) {
    persistence = true;
  } catch (...) {
  }
  // A checkpoint or receipt failure gets no receipt row: the receipt may be what failed.
  if (!persistence) manifest(remote, local, size, worker.wid, text);
}

void TransferController::stopped(const std::string& remote, int64_t size, const WorkerSlot& worker) {
  // A run that a fatal error stopped (not stop()) still lists the file it cut short as failed.
  std::optional<std::string> first_fatal;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!errors_.empty() && !cancelled_.load()) {
      failures_.set(remote, size);
      first_fatal = errors_.front();
    }
  }
  if (first_fatal) safe_call(callbacks_.failed_callback, remote, *first_fatal);
  emit_worker(worker, WorkerState::stopped, std::string(core::file_name_of(remote)));
}

std::shared_ptr<TransferController::FileInHand> TransferController::process(core::AfcConnection& service,
                                                                            const std::shared_ptr<WorkerSlot>& worker,
                                                                            Finisher& finisher,
                                                                            std::shared_ptr<FileInHand> file) {
  std::shared_ptr<TransferController> self = shared_from_this();
  if (file->next_attempt == 1) {
    file->started = device_.timing.now();
    worker->files.fetch_add(1);
    // The file's first status comes after the last one of the file still finishing.
    finisher.after_current([self, worker, name = std::string(core::file_name_of(file->remote))] {
      self->emit_worker(*worker, WorkerState::copying, name);
    });
  }
  file->error = nullptr;
  try {
    if (!fetch_steps(service, *file)) return file;
  } catch (...) {
    file->error = std::current_exception();
  }
  // Everything after the device reads (sync, publish, hashing, the commit, the receipt row, reports)
  // runs on the finisher while the worker reads the next file.
  finisher.submit([self, worker, file] { self->finish(*worker, *file); });
  return nullptr;
}

bool TransferController::fetch_steps(core::AfcConnection& service, FileInHand& file) {
  control_point(stop_event_, pause_event_);

  PullOptions options;
  options.expected_size = file.size;
  options.stop_event = stop_event_;
  options.pause_event = pause_event_;
  options.hand_over = &file.staged;
  options.first_attempt = file.next_attempt;
  // A copy that goes on over a new connection keeps the checks made and the name reserved before; its
  // attempts read the device file's information afresh.
  std::optional<core::Value> metadata;
  if (file.publish_to.empty()) {
    try {
      metadata = service.stat(file.remote);
    } catch (const std::exception& e) {
      // A person's stop shuts the connection down under this request as under any request of the copy,
      // and its failure is that stop: the file ends stopped, unrecorded, for the next run to copy. A run
      // stopped because the device went away fails the file with the device's error.
      if (person_stop_.load()) std::throw_with_nested(TransferCancelled());
      // The request that starts the copy's attempt: a connection lost here ends that attempt as a loss
      // inside the copy would.
      if (!core::is_connection_lost(e) || stop_event_->is_set() || file.next_attempt >= options.retries) throw;
      wait_to_retry(file.remote, file.next_attempt, core::error_text(e), callbacks_.log_callback, options);
      file.error = std::current_exception();
      ++file.next_attempt;
      return false;
    }
    if (stat_size(*metadata) != file.size) throw core::OsError("The source size changed since the scan. Scan again.");
    file.source_revision = source_revision_of(*metadata);
    const std::optional<std::string>& source_revision = file.source_revision;

    if (auto it = resumed_.find(file.remote); it != resumed_.end() && source_revision && !source_revision->empty()) {
      auto rev = source_revisions_.find(file.remote);
      if (rev != source_revisions_.end() && rev->second == *source_revision) {
        file.outputs = it->second;
        file.skipped = true;
        return true;
      }
    }

    const std::string candidate = compute_local_path(dest_root_, file.remote, layout_);
    file.local_path = file.source_copy = reserve_path(candidate);
    // A run that ended between publishing a copy and recording it (a crash, a kill, a power cut) left
    // that copy unrecorded under the name this file would take; copying again would add a numbered
    // duplicate beside it. So when such names hold a file of this size, the verified copy goes to a
    // hidden name first and an identical earlier file is kept instead of it. Only a file of this run
    // may ever be removed, so a kept earlier file is no longer `source_copy`: it stays even where the
    // HEIC copy is to go once its JPEG is saved.
    file.earlier = unrecorded_copies(file.remote, candidate, file.local_path, file.size);
    file.publish_to = file.earlier.empty() ? file.local_path : hidden_name_beside(file.local_path);
  }
  // The copy is read and checked here; the finisher syncs and publishes it (publish_copy).
  options.expected_revision = file.source_revision;
  options.first_stat = metadata ? &*metadata : nullptr;
  int next_attempt = 0;
  options.next_attempt_on_new_connection = &next_attempt;
  // A photo's JPEG copy is made from the bytes verified here only: the saved photo lies in an ordinary
  // folder that other programs may rewrite before it is read again.
  if (convert_heic_ && is_heic_name(file.local_path)) options.sha256 = &file.sha256;
  const PullResult result = pull_file(service, file.remote, file.publish_to, callbacks_.log_callback, options);
  if (result.ok) return true;
  const core::OsError error(result.error.value_or("The copy failed."));
  if (next_attempt == 0) throw error;
  file.next_attempt = next_attempt;
  file.error = std::make_exception_ptr(error);
  return false;
}

void TransferController::publish_copy(FileInHand& file) {
  // A person's stop, come while the file waited for the finisher, ends it before it is published; its
  // temporary file goes with `staged`. A run that ends for another reason (the device gone, a fatal
  // error) still finishes it.
  finishing_point(stop_event_, pause_event_, person_stop_);
  // A copy published under a hidden name is a temporary still: it stays locked until it is settled.
  publish_staged(*file.staged, file.publish_to, callbacks_.log_callback,
                 file.earlier.empty() ? nullptr : &file.hidden_lock);
  file.staged.reset();
  if (!file.earlier.empty()) {
    file.local_path = settle_fresh_copy(file.publish_to, file.earlier, file.source_copy);
    if (file.local_path != file.source_copy) file.source_copy.clear();
    file.hidden_lock.reset();
  }
  file.outputs = {file.local_path};
}

void TransferController::finish(WorkerSlot& worker, FileInHand& file) {
  try {
    if (file.error) std::rethrow_exception(file.error);
    finish_steps(worker, file);
  } catch (const TransferCancelled&) {
    stopped(file.remote, file.size, worker);
  } catch (const core::PersistenceError&) {
    // The checkpoint or the receipt cannot be written: this file failed, and the run cannot go on.
    const std::exception_ptr error = std::current_exception();
    failure(file.remote, file.size, file.local_path, worker, error);
    fatal(error);
  } catch (...) {
    try {
      failure(file.remote, file.size, file.local_path, worker, std::current_exception());
    } catch (...) {
      fatal(std::current_exception());  // the failure's receipt row could not be written
    }
  }
  emit_stats();
}

void TransferController::finish_steps(WorkerSlot& worker, FileInHand& file) {
  const std::string name(core::file_name_of(file.remote));
  const std::optional<std::string>& source_revision = file.source_revision;
  std::vector<std::string>& outputs = file.outputs;
  if (!file.skipped) {
    publish_copy(file);
    if (convert_heic_ && is_heic_name(file.local_path)) {
      finishing_point(stop_event_, pause_event_, person_stop_);
      emit_worker(worker, WorkerState::converting, name);
      const std::string jpeg_path = make_jpeg_copy(file.remote, file.local_path, file.sha256);
      outputs = delete_original() ? std::vector<std::string>{jpeg_path}
                                  : std::vector<std::string>{file.local_path, jpeg_path};
    }

    journal_->record_success(file.remote, file.size, variant_, outputs, source_revision);

    if (!source_revision || source_revision->empty()) {
      std::lock_guard<std::recursive_mutex> lock(lock_);
      if (!missing_revision_warning_) {
        missing_revision_warning_ = true;
        log("The phone did not provide file revision timestamps; these files will be copied again on a future "
             "run for safety.");
      }
    }
  }

  file.local_path = outputs.front();
  manifest(file.remote, file.local_path, file.size, worker.wid);

  const std::string& source_copy = file.source_copy;
  if (!source_copy.empty() && std::find(outputs.begin(), outputs.end(), source_copy) == outputs.end()) {
    if (::unlink(source_copy.c_str()) != 0) {
      log("JPEG saved; kept the HEIC copy because it could not be removed: " +
           core::os_error(source_copy, errno).message());
    }
  }

  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (file.skipped) {
      ++skipped_;
    } else {
      ++copied_;
    }
    bytes_done_ += file.size;
    failures_.erase(file.remote);
  }
  log(std::string(file.skipped ? "Verified existing copy" : "Saved") + ": " +
      core::display_path(core::file_name_of(file.remote)));

  core::SavedFile saved;
  saved.worker_id = worker.wid;
  saved.remote_path = file.remote;
  saved.local_path = file.local_path;
  saved.bytes = file.size;
  safe_call(callbacks_.success_callback, saved);
  if (file.skipped) {
    emit_worker(worker, WorkerState::skipped, name);
  } else {
    const double seconds = std::max(device_.timing.now() - file.started, 0.000001);
    emit_worker(worker, WorkerState::ok, name, static_cast<double>(file.size) / seconds / 1048576.0);
  }
}

}  // namespace copyloom

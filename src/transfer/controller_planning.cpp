// TransferController planning: everything between the start of a run and its first worker. It runs on
// the run() thread while no worker exists, and handles no error: each failure becomes the run's fatal
// message, so a run whose planning fails copies nothing.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string_view>

#include "core/afc_stat.h"
#include "core/errors.h"
#include "core/posix_io.h"
#include "core/text.h"
#include "store/ledgermoss.h"
#include "transfer/controller.h"
#include "transfer/foundations.h"
#include "transfer/heic.h"
#include "transfer/paths.h"
#include "transfer/revision.h"
#include "transfer/session.h"
#include "transfer/staging.h"

namespace copyloom {
namespace {

constexpr double kBytesPerGb = 1073741824.0;
constexpr std::string_view kProbeTag = "write-check-";
constexpr std::string_view kProbeBytes = "Tessalune write check";
constexpr std::string_view kNoFolderSync =
    "The destination's file system cannot sync folders; each file is still synced, and its name is left to the file "
    "system to keep.";

uint64_t volume_free_bytes(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) throw core::os_error("Cannot read the free space of " + folder, errno);
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace

void TransferController::prepare() {
  core::create_folders(dest_root_);

  if (convert_heic_ && !decoder_available(heic_decoder_available_)) {
    throw core::RuntimeError("JPEG conversion is unavailable. Turn it off or reinstall Tessalune.");
  }

  if (!device_id_ && !items_.empty()) identify_device();

  // The hook runs between the blocks the checkpoint hashes: it holds there while paused, and the
  // person's stop ends it. It hashes files whose bytes are all read, which a run that ends for another
  // reason (the device gone included) still finishes. The journal lives no longer than the controller.
  const core::EventPtr stop = stop_event_;
  const core::EventPtr pause = pause_event_;
  const std::atomic<bool>* user_stop = &person_stop_;
  auto journal = std::make_unique<ledgermoss::TransferJournal>(
      dest_root_, device_id_, [stop, pause, user_stop] { finishing_point(stop, pause, *user_stop); });
  if (checkpoint_close_fault_) journal->set_close_fault_for_testing(checkpoint_close_fault_);
  journal->open();
  journal_ = std::move(journal);

  // Sorting pass: every device path must map to a safe local path before anything is copied.
  int64_t required = 0;
  std::vector<core::MediaEntry> candidates;
  std::set<std::string> folders{""};  // under the destination: the root (the probe) and every output's folder
  for (const auto& item : items_) {
    control_point(stop_event_, pause_event_);
    const std::filesystem::path local = compute_local_path(dest_root_, item.path, layout_);
    std::string folder = local.parent_path().lexically_relative(dest_root_).string();
    folders.insert(folder == "." ? std::string() : std::move(folder));
    const std::optional<std::string> recorded = journal_->recorded_revision(item.path, item.size, variant_);
    if (recorded && !recorded->empty()) {
      candidates.push_back(item);
    } else {
      required += item.size;
    }
  }
  if (!candidates.empty()) recovery_check(candidates, required);

  remove_leftovers(std::vector<std::string>(folders.begin(), folders.end()));
  check_free_space(required);
  write_probe();
  log("Recovery check: " + core::group_thousands(static_cast<int64_t>(resumed_.size())) +
       " verified files can be reused.");
}

void TransferController::identify_device() {
  std::optional<std::string> found;
  afc_session(device_, std::nullopt, connection_type_, stop_event_, [&](const std::shared_ptr<core::AfcConnection>& service) {
    found = service->tessalune_device_id();
  });
  if (!found || found->empty()) {
    throw core::RuntimeError("The iPhone could not be identified. Scan again before transferring.");
  }
  std::lock_guard<std::recursive_mutex> lock(lock_);
  device_id_ = found;
}

void TransferController::recovery_check(const std::vector<core::MediaEntry>& candidates, int64_t& required) {
  afc_session(device_, device_id_, connection_type_, stop_event_, [&](const std::shared_ptr<core::AfcConnection>& service) {
    {
      std::lock_guard<std::recursive_mutex> lock(lock_);
      services_.insert(service);
    }
    // Unregistered before the session closes it, however the loop ends.
    struct Unregister {
      TransferController& self;
      const std::shared_ptr<core::AfcConnection>& service;
      ~Unregister() {
        std::lock_guard<std::recursive_mutex> lock(self.lock_);
        self.services_.erase(service);
      }
    } unregister{*this, service};

    for (const auto& [remote, size] : candidates) {
      control_point(stop_event_, pause_event_);
      const core::Value metadata = service->stat(remote);
      const std::optional<std::string> revision = source_revision_of(metadata);
      std::optional<std::vector<std::string>> outputs;
      if (core::stat_size(metadata) == size) outputs = journal_->validated_outputs(remote, size, variant_, revision);
      if (outputs && revision) {
        resumed_[remote] = *outputs;
        source_revisions_[remote] = *revision;
      } else {
        required += size;
      }
    }
  });
}

void TransferController::remove_leftovers(const std::vector<std::string>& folders) {
  // Runs that were killed leave their temporaries behind (a whole video each, at worst). This run
  // holds the destination lock, so it can remove those in the folders it writes to; a temporary that a
  // live writer still holds (another run on an enclosing or nested folder) is left alone.
  const SweepResult swept =
      remove_abandoned_temporaries(dest_root_, folders, [this] { control_point(stop_event_, pause_event_); });
  for (const std::string& problem : swept.problems) log(problem);
  if (swept.removed > 0) {
    log(swept.removed == 1 ? std::string("Removed 1 temporary file left by an interrupted run.")
                           : "Removed " + core::group_thousands(swept.removed) +
                                 " temporary files left by interrupted runs.");
  }
}

void TransferController::check_free_space(int64_t required) {
  const uint64_t free_bytes = free_space_query_ ? free_space_query_(dest_root_) : volume_free_bytes(dest_root_);
  if (required > 0 && free_bytes < static_cast<uint64_t>(required)) {
    throw core::OsError("The destination needs " + core::fixed(static_cast<double>(required) / kBytesPerGb, 2) +
                        " GB for the remaining original files, but only " +
                        core::fixed(static_cast<double>(free_bytes) / kBytesPerGb, 2) +
                        " GB is free. Choose another folder or free up space.");
  }
}

void TransferController::write_probe() {
  // A temporary like any other, so a probe left by a killed run is removed by a later one.
  std::optional<StagingFile> probe;
  try {
    probe.emplace(dest_root_, kProbeTag);
  } catch (const core::OsError& e) {
    throw core::os_error("Cannot write to the destination " + dest_root_, e.error_number().value_or(EIO));
  }
  // The first failure is the one reported; the probe is removed in every case. The probe's name is
  // synced into the destination as every saved file's is, which tells once per run whether the
  // destination's file system can sync folders at all.
  std::optional<int> failed_errno;
  core::FolderSync folder_sync = core::FolderSync::synced;
  try {
    probe->write(kProbeBytes);
    probe->sync_and_close();
    folder_sync = core::sync_folder(dest_root_);
  } catch (const core::OsError& e) {
    failed_errno = e.error_number().value_or(EIO);
  }
  std::optional<int> unlink_errno;
  try {
    probe->remove();
  } catch (const core::OsError& e) {
    unlink_errno = e.error_number().value_or(EIO);
    probe->forget();
  }
  if (failed_errno) throw core::os_error("Cannot write to the destination " + dest_root_, *failed_errno);
  if (unlink_errno) throw core::os_error("Cannot remove the write check " + probe->path(), *unlink_errno);
  if (folder_sync == core::FolderSync::not_supported) log(std::string(kNoFolderSync));
}

}  // namespace copyloom

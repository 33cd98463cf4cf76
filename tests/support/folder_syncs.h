// A recorder of the process's folder syncs (core's test hook), for tests of what reaches the disk in
// which order: each sync with the names its folder held as it began and what the test's snapshot (for
// example the checkpoint rows committed so far) gave at that moment. It can also have the syncs of
// chosen folders, or of every folder, answer an error in place of the folder's fsync: EIO as a failing
// disk does, EINVAL or ENOTSUP as a file system that cannot sync folders does. The other folders are
// really synced.
#pragma once

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/posix_io.h"

namespace test_support {

class FolderSyncs {
 public:
  struct Sync {
    std::string folder;
    std::set<std::string> names;     // the folder's entries as the sync began
    std::set<std::string> snapshot;  // what the snapshot gave then
  };
  using Snapshot = std::function<std::set<std::string>()>;

  // Records every folder sync of the process while it lives; only one may live at a time.
  explicit FolderSyncs(Snapshot snapshot = {}) : snapshot_(std::move(snapshot)) {
    core::set_folder_sync_hook_for_testing([this](const std::string& folder) { return seen(folder); });
  }
  ~FolderSyncs() { core::set_folder_sync_hook_for_testing({}); }
  FolderSyncs(const FolderSyncs&) = delete;
  FolderSyncs& operator=(const FolderSyncs&) = delete;

  // From now on each sync of `folder` answers `err`.
  void fail(const std::string& folder, int err = EIO) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_[folder] = err;
  }

  // From now on the sync of every folder not named to fail() answers `err`.
  void fail_every_folder(int err) {
    std::lock_guard<std::mutex> lock(mutex_);
    every_folder_ = err;
  }

  std::vector<Sync> syncs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return syncs_;
  }

  // The folders synced, in order.
  std::vector<std::string> folders() const {
    std::vector<std::string> out;
    for (const Sync& sync : syncs()) out.push_back(sync.folder);
    return out;
  }

  // True when the folder of `path` was synced while it held the name of `path` and, when `not_yet` is
  // given, the snapshot did not hold `not_yet` yet: the name reached the disk before `not_yet` did.
  bool synced_holding(const std::filesystem::path& path, const std::string& not_yet = "") const {
    for (const Sync& sync : syncs()) {
      if (sync.folder == path.parent_path().string() && sync.names.count(path.filename().string()) != 0 &&
          (not_yet.empty() || sync.snapshot.count(not_yet) == 0)) {
        return true;
      }
    }
    return false;
  }

 private:
  // The errno value the folder's sync answers, or 0 to sync it.
  int seen(const std::string& folder) {
    Sync sync{folder, {}, snapshot_ ? snapshot_() : std::set<std::string>{}};
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      sync.names.insert(entry.path().filename().string());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    syncs_.push_back(std::move(sync));
    const auto failing = failing_.find(folder);
    return failing != failing_.end() ? failing->second : every_folder_;
  }

  const Snapshot snapshot_;
  mutable std::mutex mutex_;
  std::vector<Sync> syncs_;             // guarded by mutex_
  std::map<std::string, int> failing_;  // guarded by mutex_
  int every_folder_ = 0;                // guarded by mutex_
};

}  // namespace test_support

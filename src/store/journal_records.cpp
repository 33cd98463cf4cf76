// TransferJournal: the path guard, the two lookups and record_success.
#include <algorithm>
#include <stdexcept>

#include "core/timeutil.h"
#include "store/internal.h"
#include "store/sqlite_statement.h"

namespace ledgermoss {
namespace {

const char kOutsideDestination[] = "A checkpoint output would leave the destination folder.";

const char kRevisionLookup[] =
    "SELECT source_size, source_revision FROM completed WHERE device=? AND remote=? AND variant=?";
const char kOutputsLookup[] =
    "SELECT source_size, outputs, source_revision FROM completed WHERE device=? AND remote=? AND variant=?";
const char kAllOutputs[] = "SELECT device, remote, outputs FROM completed";
const char kUpsert[] = R"(
    INSERT INTO completed
    (device, remote, variant, source_size, outputs, completed_at, source_revision)
    VALUES (?, ?, ?, ?, ?, ?, ?)
    ON CONFLICT(device, remote, variant) DO UPDATE SET
    source_size=excluded.source_size, outputs=excluded.outputs,
    completed_at=excluded.completed_at, source_revision=excluded.source_revision
)";

PersistenceError read_error(const std::exception& e, std::exception_ptr cause) {
  return PersistenceError("Cannot read the transfer checkpoint: " + core::error_text(e), std::move(cause));
}

PersistenceError save_error(const std::exception& e, std::exception_ptr cause) {
  return PersistenceError("Cannot save the transfer checkpoint: " + core::error_text(e) +
                              ". Copied files are preserved. Check free space and destination permissions "
                              "before retrying.",
                          std::move(cause));
}

// The stored source size and revision of a row; a value of another SQL type never matches.
struct StoredKey {
  std::optional<int64_t> size;
  std::optional<std::string> revision;
};

StoredKey stored_key(detail::Statement& row, int size_column, int revision_column) {
  StoredKey key;
  if (row.column_type(size_column) == SQLITE_INTEGER) key.size = row.column_int64(size_column);
  if (row.column_type(revision_column) == SQLITE_TEXT) key.revision = row.column_text(revision_column);
  return key;
}

}  // namespace

sqlite3* TransferJournal::connection_or_throw() const {
  if (connection_ == nullptr) throw std::logic_error("The transfer checkpoint is not open.");
  return connection_;
}

std::string TransferJournal::relative_path(const std::string& path) const {
  const auto below = detail::components_below(dest_root_, detail::canonical_path(path));
  if (!below) throw PersistenceError(kOutsideDestination);
  std::string relative;
  for (const std::string& part : *below) relative += (relative.empty() ? "" : "/") + part;
  return relative.empty() ? "." : relative;
}

std::optional<std::string> TransferJournal::recorded_revision(const std::string& remote, int64_t source_size,
                                                              const std::string& variant) {
  if (device_id_.empty()) return std::nullopt;
  StoredKey key;
  bool found = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    try {
      detail::Statement lookup(connection_or_throw(), kRevisionLookup);
      lookup.bind(1, device_id_).bind(2, remote).bind(3, variant);
      if ((found = lookup.step())) key = stored_key(lookup, 0, 1);
    } catch (const DatabaseError& e) {
      throw read_error(e, std::current_exception());
    }
  }
  if (!found || key.size != source_size) return std::nullopt;
  return key.revision;
}

std::optional<std::vector<std::string>> TransferJournal::validated_outputs(
    const std::string& remote, int64_t source_size, const std::string& variant,
    const std::optional<std::string>& source_revision) {
  if (device_id_.empty() || !source_revision || source_revision->empty()) return std::nullopt;
  StoredKey key;
  std::optional<std::string> stored_outputs;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    try {
      detail::Statement lookup(connection_or_throw(), kOutputsLookup);
      lookup.bind(1, device_id_).bind(2, remote).bind(3, variant);
      if (!lookup.step()) return std::nullopt;
      key = stored_key(lookup, 0, 2);
      stored_outputs = lookup.column_text(1);
    } catch (const DatabaseError& e) {
      throw read_error(e, std::current_exception());
    }
  }
  if (key.size != source_size || key.revision != source_revision || !stored_outputs) return std::nullopt;
  const auto outputs = detail::parse_outputs_json(*stored_outputs);
  if (!outputs) return std::nullopt;

  std::vector<std::string> paths;
  for (const auto& output : *outputs) {
    const std::string path = detail::join_path(dest_root_, output.path);
    try {
      relative_path(path);  // only the guard matters here
      // The joined path is what the caller will use, so it is what gets proven: opened once, without
      // following a final link, and only when it is a regular file (a FIFO or device never blocks).
      const detail::ReadOnlyFile file(path, detail::FollowLinks::kNo);
      if (file.size() != output.size) return std::nullopt;
      if (file.sha256(check_cancel_) != output.sha256) return std::nullopt;
    } catch (const core::OsError&) {
      return std::nullopt;
    } catch (const PersistenceError&) {
      return std::nullopt;
    }
    paths.push_back(path);
  }
  return paths;
}

std::string TransferJournal::output_key(const std::string& recorded) const {
  return detail::absolute_path(detail::join_path(dest_root_, recorded));
}

void TransferJournal::load_recorded_owners() {
  std::map<std::string, std::set<FileKey>, std::less<>> owners;
  detail::Statement rows(connection_or_throw(), kAllOutputs);
  while (rows.step()) {
    const std::optional<std::string> device = rows.column_text(0);
    const std::optional<std::string> remote = rows.column_text(1);
    const std::optional<std::string> text = rows.column_text(2);
    if (!device || !remote || !text) continue;
    const auto outputs = detail::parse_outputs_json(*text);
    if (!outputs) continue;  // a row whose outputs cannot be read can never be reused either
    for (const auto& output : *outputs) owners[output_key(output.path)].emplace(*device, *remote);
  }
  recorded_owners_ = std::move(owners);
}

bool TransferJournal::recorded_for_another_file(const std::string& remote, const std::string& path) {
  std::string key;
  try {
    key = output_key(relative_path(path));
  } catch (const PersistenceError&) {
    return false;  // outside the destination: no row can name it
  }
  std::lock_guard<std::recursive_mutex> guard(lock_);
  try {
    if (!recorded_owners_) load_recorded_owners();
  } catch (const DatabaseError& e) {
    throw read_error(e, std::current_exception());
  }
  const auto found = recorded_owners_->find(key);
  if (found == recorded_owners_->end()) return false;
  const FileKey self{device_id_, remote};
  return std::any_of(found->second.begin(), found->second.end(), [&](const FileKey& owner) { return owner != self; });
}

void TransferJournal::record_success(const std::string& remote, int64_t source_size, const std::string& variant,
                                     const std::vector<std::string>& output_paths,
                                     const std::optional<std::string>& source_revision) {
  if (device_id_.empty()) return;
  std::vector<core::CheckpointOutput> outputs;
  std::vector<std::string> keys;
  try {
    for (const auto& path : output_paths) {
      core::CheckpointOutput output;
      output.path = relative_path(path);
      const detail::ReadOnlyFile file(path, detail::FollowLinks::kYes);
      output.size = file.size();
      output.sha256 = file.sha256(check_cancel_);
      keys.push_back(output_key(output.path));
      outputs.push_back(std::move(output));
    }
    if (outputs.empty()) throw core::ValueError("no verified outputs");
  } catch (const core::OsError& e) {
    throw save_error(e, std::current_exception());
  } catch (const core::ValueError& e) {
    throw save_error(e, std::current_exception());
  }

  // A row must not name a file whose name a power cut could still take: the names reach the disk
  // with their folders' syncs, before the row commits.
  try {
    std::set<std::string> folders;
    for (const std::string& key : keys) folders.insert(detail::parent_of(key));
    for (const std::string& folder : folders) sync_folder_for_row(folder);
  } catch (const core::OsError& e) {
    throw save_error(e, std::current_exception());
  }

  PendingRow row;
  row.remote = &remote;
  row.variant = &variant;
  row.source_size = source_size;
  row.outputs_text = detail::outputs_json(outputs);
  row.source_revision = &source_revision;
  row.output_keys = std::move(keys);
  commit_together(row);
}

// Group commit: a recording that arrives while another commit runs waits for it, and the recordings
// that gathered meanwhile are then committed in one transaction by one of them. Each call still
// returns only once its own row is committed and synced; the disk's sync is shared instead of being
// paid once per file, one after another.
void TransferJournal::commit_together(PendingRow& row) {
  std::unique_lock<std::mutex> group(group_mutex_);
  group_pending_.push_back(&row);
  while (!row.done) {
    if (group_committing_) {
      group_done_.wait(group);
      continue;
    }
    group_committing_ = true;
    std::vector<PendingRow*> batch;
    batch.swap(group_pending_);
    group.unlock();
    std::exception_ptr error;
    try {
      commit_rows(batch);
    } catch (...) {
      error = std::current_exception();
    }
    group.lock();
    for (PendingRow* member : batch) {
      member->error = error;
      member->done = true;
    }
    group_committing_ = false;
    group_done_.notify_all();
  }
  if (row.error) std::rethrow_exception(row.error);
}

// Folder syncs shared by the recording threads. A row needs, for each folder of its outputs, a sync
// that began after its files got their names there (one under way may have begun before): it waits
// for the sync under way, if any, and then the next one, which serves every row waiting by then. The
// syncs run outside the group commit, so that a folder is synced while the rows ahead commit.
void TransferJournal::sync_folder_for_row(const std::string& folder) {
  std::unique_lock<std::mutex> lock(folder_mutex_);
  FolderSyncState& state = folder_syncs_[folder];
  const uint64_t needed = state.started + 1;
  while (state.finished < needed) {
    if (state.started != state.finished) {  // one is running
      folder_synced_.wait(lock);
      continue;
    }
    const uint64_t number = ++state.started;
    lock.unlock();
    std::exception_ptr failure;
    try {
      core::sync_folder(folder);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    state.finished = number;
    if (failure) {
      state.failure = failure;
    } else {
      state.succeeded = number;
    }
    folder_synced_.notify_all();
  }
  if (state.succeeded < needed) std::rethrow_exception(state.failure);
}

void TransferJournal::commit_rows(const std::vector<PendingRow*>& rows) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  sqlite3* db = connection_or_throw();
  try {
    detail::execute(db, "BEGIN");
    try {
      for (const PendingRow* row : rows) {
        detail::Statement upsert(db, kUpsert);
        upsert.bind(1, device_id_).bind(2, *row->remote).bind(3, *row->variant).bind(4, row->source_size);
        upsert.bind(5, row->outputs_text).bind(6, core::now_utc_iso()).bind(7, *row->source_revision);
        upsert.step();
      }
      detail::execute(db, "COMMIT");
    } catch (...) {
      // A failed statement or commit may leave the transaction open; the earlier rows must stay.
      if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  } catch (const DatabaseError& e) {
    throw save_error(e, std::current_exception());
  }
  if (recorded_owners_) {
    for (const PendingRow* row : rows) {
      for (const std::string& key : row->output_keys) (*recorded_owners_)[key].emplace(device_id_, *row->remote);
    }
  }
}

}  // namespace ledgermoss

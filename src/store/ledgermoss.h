// ledgermoss: the checkpoint and receipt store of one destination folder.
//
//   TransferJournal  the SQLite checkpoint of completed files, behind the destination lock
//   file_sha256      the whole-file digest the journal uses to prove earlier copies (Sha256: the same
//                    digest of bytes handed over piece by piece)
//   CsvManifest      the synced CSV transfer receipt
//
// Every failure meant for the user is a PersistenceError whose what() is the complete sentence; the
// lower-level error (OsError, DatabaseError, ValueError) is attached as its cause. Whatever a cancel
// hook throws (the transfer engine's core::TransferCancelled) passes through unchanged.
// The store uses nothing of the system but core.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/posix_io.h"
#include "core/records.h"

struct sqlite3;
struct evp_md_ctx_st;

namespace ledgermoss {

using PersistenceError = core::PersistenceError;

// A failure reported by SQLite; what() is SQLite's own text (sqlite3_errmsg). Travels only as the
// cause of a PersistenceError.
class DatabaseError : public core::Error {
 public:
  DatabaseError(std::string message, int code) : core::Error(std::move(message)), code_(code) {}
  // The SQLite result code (extended where SQLite gives one).
  int code() const noexcept { return code_; }
  const char* kind() const noexcept override { return "DatabaseError"; }

 private:
  int code_;
};

// A hook without arguments whose result is ignored. It may return at once, block (a paused run) or
// throw (a stopped run); what it throws always reaches the caller unchanged.
using CancelHook = std::function<void()>;

// Where the store reports faults it cannot pass to a caller (a failed clean-up behind another error,
// a close failing in a destructor). One line per call, without a trailing line break. The default
// writes "ledgermoss: <line>" to stderr. Set it once at start-up, before any journal exists; an empty
// sink restores the default.
using LogSink = std::function<void(const std::string& line)>;
void set_log_sink(LogSink sink);

// SHA-256 of the whole file at `path` as 64 lower-case hexadecimal digits. Calls `check_cancel` (when
// given) once for each block of 1,048,576 bytes it reads, as the block begins: once its first bytes
// are read and before any of them is hashed. So never for an empty file, once for 1 to 1,048,576
// bytes, twice for 1,048,577. Links are followed; anything but a regular file (folder, FIFO, device)
// is refused without reading it, so hashing never hangs. Throws core::OsError ("<path>: <reason>") on
// open and read errors. Thread-safe.
std::string file_sha256(const std::string& path, const CancelHook& check_cancel = {});

// SHA-256 of bytes handed over piece by piece (a copy as it is written), as file_sha256 gives it for a
// file of those bytes. `subject` names what the bytes are (a path) in its errors: core::OsError
// "<subject>: cannot start a SHA-256 digest" or "<subject>: cannot compute the SHA-256 digest". Used by
// one thread at a time.
class Sha256 {
 public:
  explicit Sha256(std::string subject);
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // 64 lower-case hexadecimal digits for everything handed over; call it once, after the last update.
  std::string hex_digest();

 private:
  struct ContextFree {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::string subject_;
  std::unique_ptr<evp_md_ctx_st, ContextFree> context_;
};

// SHA-256 of `bytes`, as Sha256 gives it.
std::string sha256_of(std::string_view bytes, const std::string& subject);

// The checkpoint of one destination folder for one device: "<dest>/.tessalune/checkpoint.sqlite3",
// table `completed`, guarded by an exclusive flock on "<dest>/.tessalune/transfer.lock" that
// conflicts with every other open of that file, in this process or another, and ends with the
// process. One journal is opened once per run, on one thread, before it is shared; after that every
// operation may be called from any thread (a re-entrant lock serialises the database connection;
// hashing and file tests run outside it, in parallel).
class TransferJournal {
 public:
  // Computes the paths only; creates nothing and never fails for a missing folder. `dest_root` is made
  // absolute and canonical (links resolved as far as the path exists); an absent device_id is "".
  // `check_cancel` is the hook the journal's hashing calls, as file_sha256 calls it, for each output
  // that validated_outputs and record_success hash.
  TransferJournal(const std::string& dest_root, const std::optional<std::string>& device_id,
                  CancelHook check_cancel = {});
  // Closes; a failure to close is sent to the log sink.
  ~TransferJournal();
  TransferJournal(const TransferJournal&) = delete;
  TransferJournal& operator=(const TransferJournal&) = delete;

  // Creates ".tessalune", takes the destination lock, opens and checks the database, creates or
  // migrates the table, and returns *this. Throws PersistenceError:
  //   "Another transfer is using this destination. Finish or stop it before trying again."
  //   "The transfer checkpoint failed its integrity check."
  //   "Cannot open the transfer checkpoint at <path>: <cause>. Choose another writable destination,
  //    or preserve this checkpoint and contact support."
  // ".tessalune", its lock file and its database are never followed when they are links: the cause is
  // then "<that path> is a link, and the transfer checkpoint never follows links".
  // After a failure nothing stays open or locked.
  TransferJournal& open();
  // Closes the database and releases the lock; harmless at any time and any number of times. Errors
  // (core::OsError, DatabaseError) are thrown unwrapped, after every step has run.
  void close();

  // The stored revision token of (device, remote, variant) when the stored source size equals
  // `source_size`, else nullopt (also when the row holds none, and at once for an empty device id).
  // Throws PersistenceError "Cannot read the transfer checkpoint: <cause>".
  std::optional<std::string> recorded_revision(const std::string& remote, int64_t source_size,
                                               const std::string& variant);
  // The absolute paths of the row's outputs, in recorded order, when the row has this size and exactly
  // this revision token and every output is a regular file inside the destination with the recorded
  // size and SHA-256; otherwise nullopt (malformed rows and missing or foreign files included; at once
  // for an empty device id or token). Calls the cancel hook while hashing.
  // Throws PersistenceError "Cannot read the transfer checkpoint: <cause>".
  std::optional<std::vector<std::string>> validated_outputs(
      const std::string& remote, int64_t source_size, const std::string& variant,
      const std::optional<std::string>& source_revision = std::nullopt);
  // Hashes each output (outside the lock, calling the cancel hook) and inserts or replaces the row in
  // a synced transaction; returns once that transaction is committed. The folders that hold the
  // outputs are synced first (core::sync_folder), so a row never names a file whose name a power cut
  // could still take; one folder sync that began after the outputs got their names serves every row
  // that waits for it. Rows that other threads record at the same time may share the transaction (one
  // commit and its syncs serve them all; a failed commit fails each of them with the same error).
  // Does nothing for an empty device id. Throws PersistenceError
  //   "A checkpoint output would leave the destination folder."
  //   "Cannot save the transfer checkpoint: <cause>. Copied files are preserved. Check free space and
  //    destination permissions before retrying."  (nothing of the row is written; the earlier row stays)
  // Calling a lookup or record_success on a journal that is not open throws std::logic_error.
  void record_success(const std::string& remote, int64_t source_size, const std::string& variant,
                      const std::vector<std::string>& output_paths,
                      const std::optional<std::string>& source_revision = std::nullopt);
  // True when a row of another device file (another device, or another device path, in any variant)
  // records `path` as one of its outputs; the rows of `remote` itself do not count. `path` is taken as
  // record_success would record it (links resolved, inside the destination); a path outside the
  // destination belongs to no row, and rows whose outputs cannot be read are passed over. The outputs
  // of all rows are read at the first call and kept, and record_success adds the rows it commits, so
  // an output a replaced row no longer names still counts as that row's.
  // Throws PersistenceError "Cannot read the transfer checkpoint: <cause>".
  bool recorded_for_another_file(const std::string& remote, const std::string& path);

  const std::string& dest_root() const { return dest_root_; }
  const std::string& device_id() const { return device_id_; }
  const std::string& directory() const { return directory_; }  // dest_root + "/.tessalune"
  const std::string& path() const { return path_; }            // directory + "/checkpoint.sqlite3"

  // Test seam: called by close() where it releases the lock; what it throws counts as a close failure.
  void set_close_fault_for_testing(std::function<void()> fault) { close_fault_for_testing_ = std::move(fault); }

 private:
  // One row that record_success is waiting to see committed.
  struct PendingRow {
    const std::string* remote = nullptr;
    const std::string* variant = nullptr;
    int64_t source_size = 0;
    std::string outputs_text;
    const std::optional<std::string>* source_revision = nullptr;
    std::vector<std::string> output_keys;  // its outputs as recorded_owners_ names them (absolute)
    bool done = false;            // guarded by group_mutex_
    std::exception_ptr error;     // guarded by group_mutex_
  };

  // A device file: device identifier and device path.
  using FileKey = std::pair<std::string, std::string>;

  void open_steps();
  std::string relative_path(const std::string& path) const;
  // The absolute, lexically normal path of a recorded output (relative to the destination).
  std::string output_key(const std::string& recorded) const;
  void load_recorded_owners();
  sqlite3* connection_or_throw() const;
  void commit_together(PendingRow& row);
  void sync_folder_for_row(const std::string& folder);
  void commit_rows(const std::vector<PendingRow*>& rows);

  const std::string dest_root_;
  const std::string device_id_;
  const CancelHook check_cancel_;
  const std::string directory_;
  const std::string path_;
  std::function<void()> close_fault_for_testing_;

  // State below is guarded by lock_ (open() runs before the journal is shared and takes no lock).
  std::recursive_mutex lock_;
  sqlite3* connection_ = nullptr;
  int lock_fd_ = -1;
  bool locked_ = false;
  // Each recorded output (output_key) and the device files whose rows name it; loaded at first use.
  std::optional<std::map<std::string, std::set<FileKey>, std::less<>>> recorded_owners_;

  // The syncs of each folder that holds outputs: counted from 1, one at a time (one runs while started
  // is past finished). Guarded by folder_mutex_, which is never held while a folder is synced nor
  // together with another lock.
  struct FolderSyncState {
    uint64_t started = 0;   // the number of the latest sync begun
    uint64_t finished = 0;  // of the latest ended
    uint64_t succeeded = 0;  // of the latest that succeeded
    std::exception_ptr failure;  // of the latest that failed
  };
  std::mutex folder_mutex_;
  std::condition_variable folder_synced_;
  std::map<std::string, FolderSyncState> folder_syncs_;

  // The rows waiting for the next commit, and whether one is running. Never held with lock_ taken
  // after it: a commit takes lock_ only after releasing group_mutex_.
  std::mutex group_mutex_;
  std::condition_variable group_done_;
  std::vector<PendingRow*> group_pending_;
  bool group_committing_ = false;
};

// The CSV transfer receipt: UTF-8 with a byte-order mark, comma-separated, minimal quoting, CR LF
// line ends, seven fields per row; every row is flushed and synced before the call returns.
// Creation runs on one thread; rows and close may then come from any thread, one at a time.
class CsvManifest {
 public:
  // Creates the file exclusively (an existing file is never opened or replaced; no folder is created)
  // and writes the byte-order mark and header, synced, then syncs the folder, so that the receipt's
  // name survives a power cut as its rows do. Throws PersistenceError
  // "Cannot create the transfer receipt at <absolute path>: <cause>".
  explicit CsvManifest(const std::string& path);
  // Closes; a failure to close is sent to the log sink.
  ~CsvManifest();
  CsvManifest(const CsvManifest&) = delete;
  CsvManifest& operator=(const CsvManifest&) = delete;

  // Writes one row (status "complete" or "failed", the time in UTC) and syncs it. Throws
  // PersistenceError "Cannot write the transfer receipt at <path>: <cause>. Copied files are preserved;
  // check free space and folder permissions." (cause "the receipt is already closed" after close).
  void operator()(const std::string& remote_path, const std::optional<std::string>& local_path,
                  int64_t size_bytes, bool ok, int64_t worker_id,
                  const std::optional<std::string>& error_message = std::nullopt);
  void write(const core::ReceiptRow& row);
  // Syncs and closes; does nothing when already closed. Throws PersistenceError
  // "Cannot finish the transfer receipt at <path>: <cause>".
  void close();

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  std::mutex lock_;  // one row or the close at a time
  core::UniqueFd fd_;  // guarded by lock_
};

// The receipt's spreadsheet guard: text whose first character after leading Unicode white space is
// "=", "+", "-" or "@" gets a leading apostrophe; anything else is returned unchanged.
std::string csv_cell(const std::string& value);

}  // namespace ledgermoss

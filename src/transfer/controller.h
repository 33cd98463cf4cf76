// TransferController: plans and runs one whole transfer with 1 to 8 worker threads over the file
// pipeline, and reports it through plain callbacks.
//
// One controller carries one run. The caller (the window's "transfer-coordinator" thread) creates it,
// calls run() once and gets the TransferSummary back; pause(), resume() and stop() may come from any
// thread at any time, also before run(). run():
//  - plans: creates the destination, identifies the device when no identifier was given, opens the
//    destination's checkpoint (which takes the destination lock), checks every device path, re-examines
//    the files an earlier run copied (the recovery check), checks free space and writes a probe file
//    (and logs once when the destination's file system cannot sync folders);
//  - starts min(files, num_workers) workers, each with its own device session, taking files off one
//    queue; each file is reused (a verified earlier copy), or copied, JPEG-converted when asked,
//    recorded in the checkpoint and in the receipt. A worker does the device part of a file and hands
//    the rest (from the JPEG copy on) to its finisher thread, which finishes it while the worker reads
//    the next one (finisher.h);
//  - ends in every case by stopping what is left, settling the files still queued, closing the
//    checkpoint, sending the final statistics and one outcome line.
// Failures of single files are results (failed_callback, failed_items); any condition that concerns the
// whole run (planning, a worker that cannot connect, a checkpoint or receipt that cannot be written) is a
// fatal message in summary().errors and stops the run. Apart from the second call of run(), nothing
// here throws out of run().
//
// Threads and locks: the controller lives in a shared_ptr (create()), and every worker thread holds it,
// so a stop from the window may race the end of a run. A re-entrant lock guards the shared state; it is
// held while the receipt writer, the progress and statistics callbacks and some log lines run (lock
// order: this lock, then the receipt's lock, then the window's event lock), and never across device
// requests, copying, hashing, conversion or waiting for threads. Callbacks run on the worker threads,
// their finisher threads and the thread that runs run(); every one but the receipt writer is guarded: a missing callback is
// skipped and what it throws is swallowed.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/device_api.h"
#include "core/event.h"
#include "core/posix_io.h"
#include "core/records.h"
#include "transfer/heic.h"
#include "transfer/paths.h"
#include "transfer/session.h"
#include "transfer/staging.h"

namespace ledgermoss {
class TransferJournal;
class CsvManifest;
}  // namespace ledgermoss

namespace copyloom {

class Finisher;

// The percentage of finished files (failed ones included, but not the files the run never took up,
// which it reports failed at its end): 100 * finished / max(total, 1).
using ProgressCallback = std::function<void(double percent)>;
// One complete sentence; a phone's file name or path in it is as core::display_path shows it.
using ControllerLogCallback = std::function<void(const std::string& message)>;
// The six TransferStats values, after each progress report.
using StatsCallback = std::function<void(const core::TransferStats& stats)>;
// A worker's number (1, 2, ... in start order, never reused) and its state.
using WorkerCallback = std::function<void(int64_t wid, const core::WorkerStatus& status)>;
// Each copied or reused file.
using SuccessCallback = std::function<void(const core::SavedFile& saved)>;
// Each failed file, and after a fatal error each file still queued: device path and reason.
using FailedCallback = std::function<void(const std::string& remote_path, const std::string& reason)>;
// The receipt writer: one ReceiptRow per call, synced before it returns. Called directly (not guarded)
// while the controller's lock is held; what it throws makes the run fatal.
using ManifestWriter = std::function<void(const core::ReceiptRow& row)>;

// A ManifestWriter that writes into `receipt` (which must outlive the run).
ManifestWriter manifest_writer_for(const std::shared_ptr<ledgermoss::CsvManifest>& receipt);

struct TransferCallbacks {
  ProgressCallback progress_callback;
  ControllerLogCallback log_callback;
  StatsCallback stats_callback;
  WorkerCallback worker_callback;
  SuccessCallback success_callback;
  FailedCallback failed_callback;
  ManifestWriter manifest_writer;
};

struct TransferOptions {
  int num_workers = 3;                      // clamped by clamp_workers
  bool flatten = false;                     // every file directly in the destination folder
  bool convert_heic = false;                // add a JPEG copy of each HEIC or HEIF photo
  bool delete_heic_after_convert = false;   // remove the copied HEIC once its JPEG is saved ...
  bool keep_heic_original = false;          // ... unless this is set
  std::optional<std::string> device_id;     // none or empty: the first device of connection_type
  core::ConnectionType connection_type = core::ConnectionType::usb;
  DecoderCheck heic_decoder_available;      // empty: heic_ok()
};

// The worker count a run accepts: n clamped to 1..8.
int clamp_workers(int n);

// What a worker reports about itself (WorkerStatus::status carries the name).
enum class WorkerState { idle, copying, converting, ok, skipped, failed, stopped };
std::string worker_state_name(WorkerState state);

class TransferController : public std::enable_shared_from_this<TransferController> {
 public:
  // Checks the arguments and builds the controller; connects nothing, opens nothing, starts no thread.
  // Every device session of the run goes through `device` (the program passes the adapter's facade,
  // tests the fake phone's), with its timing; the timing's clock also times the files.
  // The items keep their order; an entry equal to an earlier one (path and size) is dropped.
  // dest_root is made absolute and canonical (links resolved as far as it exists).
  // Throws core::ValueError "Scanned file sizes cannot be negative.".
  static std::shared_ptr<TransferController> create(const DeviceAccess& device,
                                                    const std::vector<core::MediaEntry>& items,
                                                    const std::string& dest_root, TransferCallbacks callbacks,
                                                    const TransferOptions& options = {});
  ~TransferController();
  TransferController(const TransferController&) = delete;
  TransferController& operator=(const TransferController&) = delete;

  // Runs the whole transfer on the calling thread and returns the summary. Runs once: a second call
  // throws core::RuntimeError "A transfer controller can only run once. Create a new run to retry
  // files.". A stop made before run() skips planning and copying.
  core::TransferSummary run();

  // Holds every worker (and planning) at its next control point; logs "Pausing at the next file chunk…".
  void pause();
  // Lets them go on; logs "Transfer resumed.".
  void resume();
  // A stop for good: sets the stop, clears the pause, shuts down the socket of every registered
  // device connection (so blocked reads fail at once), ends every JPEG copy's decode child of the run
  // (photo::DecodeStop), logs "Stopping safely; completed files are preserved.". May be repeated (all
  // of it repeats). The run ends as stopped (summary().stopped) whatever the cause; after a person's
  // stop a file read and verified but not yet saved is dropped, after the device went away it is
  // saved, as when the run itself lost the device. A file whose device request or JPEG copy the stop
  // cuts ends stopped (not recorded, not reported: the next run makes its JPEG from the copy saved),
  // except that a stop for the device gone that cuts a file's first request (its information) fails
  // the file with the device's error. Pause cuts nothing: a JPEG copy under way is finished first.
  void stop(core::StopCause cause = core::StopCause::person);
  // True from the start of run() to its end.
  bool is_running() const { return running_.load(); }

  // Changes the worker count during a run (clamped to 1..8). Raising it starts the missing workers
  // when the run's workers are under way and work is left; lowering it lets surplus workers retire
  // after their current file.
  void scale_workers(int new_count);
  // During a run that is not stopping: puts the failed files back on the queue (failure order), starts
  // one worker when none is alive, and returns how many were queued; otherwise 0.
  int retry_failed();

  // "copied", "skipped", "failed", "stopped" (stop() was called), "errors" (fatal messages), "total".
  core::TransferSummary summary() const;
  // The failed files (device path, size) in the order they first failed; read after run() returned.
  std::vector<core::MediaEntry> failed_items() const;

  // Fixed at construction.
  const std::vector<core::MediaEntry>& items() const { return items_; }
  int64_t total() const { return total_; }
  const std::string& dest_root() const { return dest_root_; }
  // "layout=<flatten>;jpeg=<convert_heic>;keep=<!delete_original>", each 0 or 1.
  const std::string& variant() const { return variant_; }
  // True when the copied HEIC is removed after its JPEG is saved.
  bool delete_original() const { return delete_heic_after_convert_ && !keep_heic_original_; }
  int num_workers() const;
  // The device every worker connects to (planning fills it when none was given).
  std::optional<std::string> device_id() const;
  // Workers started so far, and workers counted as running.
  int workers_started() const;
  int active_workers() const;

  // Tests only: replaces the query of the destination volume's free bytes.
  void set_free_space_query_for_testing(std::function<uint64_t(const std::string& folder)> query);
  // Tests only: what `fault` throws becomes a failure of closing the checkpoint at the end of the run.
  void set_checkpoint_close_fault_for_testing(std::function<void()> fault);

 private:
  struct Passkey {};

 public:
  TransferController(Passkey, const DeviceAccess& device, const std::vector<core::MediaEntry>& items,
                     const std::string& dest_root, TransferCallbacks callbacks, const TransferOptions& options);

 private:
  // One worker thread: its number, its file count and its liveness.
  struct WorkerSlot {
    int64_t wid = 0;
    std::thread thread;               // joined only by run() (or released by the destructor)
    std::atomic<int64_t> files{0};    // files begun, written only by the worker itself
    std::atomic<bool> alive{true};
  };

  // An unbounded first-in first-out queue, taken from without waiting.
  class WorkQueue {
   public:
    void put(core::MediaEntry entry);
    std::optional<core::MediaEntry> try_take();
    bool empty() const;

   private:
    mutable std::mutex mutex_;
    std::deque<core::MediaEntry> entries_;
  };

  // Device paths to sizes, in the order they first failed.
  class FailureMap {
   public:
    void set(const std::string& remote, int64_t size);  // keeps an existing entry's place
    void erase(const std::string& remote);
    std::vector<core::MediaEntry> entries() const;
    size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }
    void clear();

   private:
    std::list<core::MediaEntry> order_;
    // Keyed by the phone's paths: an ordered map, whose cost does not depend on the names' hashes.
    std::map<std::string, std::list<core::MediaEntry>::iterator, std::less<>> index_;
  };

  // --- control (controller_control.cpp) ---
  void interrupt_sockets();
  void join();
  void log(const std::string& message) const;

  // --- reporting (controller_reporting.cpp) ---
  void fatal(const std::string& message);
  void fatal(const std::exception_ptr& error);
  // One receipt row: a complete file (no error) or a failed one (its error).
  void manifest(const std::string& remote, const std::string& local, int64_t size, int64_t worker,
                const std::optional<std::string>& error = std::nullopt);
  void emit_stats();
  void emit_worker(const WorkerSlot& worker, WorkerState state, const std::string& last_file = "",
                   std::optional<double> mbps = std::nullopt) const;

  // --- workers (controller_workers.cpp) ---
  void spawn_worker();
  void worker_loop(const std::shared_ptr<WorkerSlot>& worker);

  // --- one file (controller_process.cpp) ---
  // One file on its way from the worker, which reads it from the device, to its finisher.
  struct FileInHand {
    std::string remote;
    int64_t size = 0;
    double started = 0;                       // the timing's clock when the worker took the file
    std::string local_path;                   // the reserved name, later the first output
    std::string source_copy;                  // the copied file, when this run published one
    std::optional<std::string> source_revision;
    std::vector<std::string> outputs;
    bool skipped = false;                     // an earlier verified copy is reused
    std::exception_ptr error;                 // what ended the worker's part, if anything did
    // The number of its copy's next attempt: above 1 once its connection was lost with attempts left,
    // and the copy goes on (its count, and its checks and name once made, kept) over the worker's next
    // connection.
    int next_attempt = 1;
    // The verified copy as the worker leaves it: read and checked, not yet synced or published.
    std::unique_ptr<StagingFile> staged;
    // The verified copy's SHA-256, taken as it was written, when a JPEG copy is to be made of it.
    std::string sha256;
    std::string publish_to;                   // its name once published: local_path, or a hidden name
    std::vector<std::string> earlier;         // unrecorded files of its size under the names before it
    core::UniqueFd hidden_lock;               // holds a copy published under a hidden name until settled
  };
  // The worker's part of one file: everything that needs the device (the checks, the verified copy
  // read and checked); then it hands the file to `finisher` for the rest (finish), which reports its
  // outcome however the worker's part ended, and returns null. A file whose connection was lost with
  // attempts of its copy left is not handed over but returned (its `error` the lost connection's):
  // the worker goes on with it, through process again, once it has a new connection.
  std::shared_ptr<FileInHand> process(core::AfcConnection& service, const std::shared_ptr<WorkerSlot>& worker,
                                      Finisher& finisher, std::shared_ptr<FileInHand> file);
  // False when the file's connection was lost with attempts of its copy left (see process).
  bool fetch_steps(core::AfcConnection& service, FileInHand& file);
  // Syncs and publishes the copy the worker left, then settles it against `earlier`; sets `outputs`.
  void publish_copy(FileInHand& file);
  // The rest, on the finisher's thread while the worker reads the next file: sync and publish, the
  // reuse of an identical earlier copy, JPEG copy, checkpoint, receipt, counters and reports, and the
  // file's outcome however it ended.
  void finish(WorkerSlot& worker, FileInHand& file);
  void finish_steps(WorkerSlot& worker, FileInHand& file);
  std::string reserve_path(const std::string& candidate);
  // The files of `size` under the names reserve_path passed over before it handed out `reserved` for
  // `candidate`, leaving out the names of this run and the copies the checkpoint records for another
  // device file than `remote`: the earlier copies that `remote` may keep instead of a fresh one.
  std::vector<std::string> unrecorded_copies(const std::string& remote, const std::string& candidate,
                                              const std::string& reserved, int64_t size);
  // Among `earlier` (unrecorded files named like `reserved`), the first with the bytes of `fresh` that
  // no other file of this run holds; it is then held for this file and `reserved` is given up.
  std::optional<std::string> claim_identical_copy(const std::string& fresh, const std::vector<std::string>& earlier,
                                                  const std::string& reserved);
  std::string settle_fresh_copy(const std::string& fresh, const std::vector<std::string>& earlier,
                                 const std::string& reserved);
  // The JPEG copy of the local photo `photo` of the device file `remote`, beside it, made only from the
  // bytes of the verified copy (`photo_sha256`); returns its path.
  std::string make_jpeg_copy(const std::string& remote, const std::string& photo, const std::string& photo_sha256);
  void failure(const std::string& remote, int64_t size, const std::string& local, const WorkerSlot& worker,
                const std::exception_ptr& error);
  void stopped(const std::string& remote, int64_t size, const WorkerSlot& worker);

  // --- planning (controller_planning.cpp) ---
  void prepare();
  void identify_device();
  void recovery_check(const std::vector<core::MediaEntry>& candidates, int64_t& required);
  void remove_leftovers(const std::vector<std::string>& folders);
  void check_free_space(int64_t required);
  void write_probe();

  // --- the run (controller_run.cpp) ---
  void drain_queue();
  void close_journal();
  void log_outcome();

  // Fixed at construction; read from any thread without a lock.
  const std::vector<core::MediaEntry> items_;
  const int64_t total_;
  const std::string dest_root_;
  const DeviceAccess device_;
  const core::ConnectionType connection_type_;
  const TransferCallbacks callbacks_;
  const bool flatten_;
  const Layout layout_;
  const bool convert_heic_;
  const bool delete_heic_after_convert_;
  const bool keep_heic_original_;
  const DecoderCheck heic_decoder_available_;
  const std::string variant_;
  const int64_t bytes_total_;
  const core::EventPtr stop_event_ = core::make_event();   // nothing ever clears it
  // Ends the run's JPEG copies being decoded when stop() comes.
  const photo::DecodeStopPtr decode_stop_ = std::make_shared<photo::DecodeStop>();
  const core::EventPtr pause_event_ = core::make_event();
  WorkQueue q_;                                            // thread-safe itself

  // Atomic flags, written without the lock.
  std::atomic<bool> running_{false};
  std::atomic<bool> cancelled_{false};                     // a stop (stop()); once true stays true
  std::atomic<bool> person_stop_{false};                   // a person's stop; once true stays true

  // Written by planning on the run() thread before any worker starts, read-only afterwards.
  std::optional<std::string> device_id_;
  double t0_;
  std::unique_ptr<ledgermoss::TransferJournal> journal_;
  // Keyed by the phone's paths; ordered, as every set of names that come from the phone.
  std::map<std::string, std::vector<std::string>, std::less<>> resumed_;
  std::map<std::string, std::string, std::less<>> source_revisions_;
  std::function<uint64_t(const std::string&)> free_space_query_;
  std::function<void()> checkpoint_close_fault_;

  // State below is guarded by lock_ (re-entrant: starting workers happens with it held).
  mutable std::recursive_mutex lock_;
  bool started_ = false;
  bool workers_ready_ = false;
  int num_workers_;
  int desired_workers_;
  int active_workers_ = 0;
  std::vector<std::shared_ptr<WorkerSlot>> threads_;        // only grows
  std::set<std::shared_ptr<core::AfcConnection>> services_;  // open connections a stop must cut
  FailureMap failures_;
  // Entries of failures_ that the end of the run settled without ever taking them up.
  int64_t not_reached_ = 0;
  std::vector<std::string> errors_;
  int64_t copied_ = 0;
  int64_t skipped_ = 0;
  int64_t bytes_done_ = 0;
  bool missing_revision_warning_ = false;

  // Guarded by path_lock_ alone; never held together with lock_.
  std::mutex path_lock_;
  std::set<std::string, std::less<>> reserved_;  // local names made from the phone's names
};

}  // namespace copyloom

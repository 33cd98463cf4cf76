// TransferController: construction, the state read by other threads, and pause, resume, stop, join.
#include <sys/socket.h>

#include <algorithm>
#include <set>
#include <utility>

#include "core/errors.h"
#include "core/paths.h"
#include "store/ledgermoss.h"
#include "transfer/controller.h"
#include "transfer/foundations.h"

namespace copyloom {
namespace {

// Builds a transfer's starting state, lets other threads read it, and carries pause, resume and
// stop to the running work. The constructor filters the scanned items, derives the totals from
// them and fills the queue that workers draw from. Readers get copies made under `lock_`, which
// also guards the counters and failures while files finish. Pause and stop act through shared
// events that the work tests at its control points; a stop also shuts down registered connections,
// because a blocked request tests no event. `join` waits for the worker threads.
constexpr int kMinWorkers = 1;
constexpr int kMaxWorkers = 8;

// The items in their order, each (path, size) once; paths listed with different sizes all stay.
std::vector<core::MediaEntry> distinct_items(const std::vector<core::MediaEntry>& items) {
  std::vector<core::MediaEntry> out;
  // Given (a, 10), (a, 10), (a, 12), the second insert fails and the result holds (a, 10) and (a,
  // 12).
  std::set<std::pair<std::string, int64_t>> seen;
  for (const auto& item : items) {
    if (seen.insert({item.path, item.size}).second) out.push_back(item);
  }
  return out;
}

// The distinct items, whose sizes must not be negative.
std::vector<core::MediaEntry> checked_items(const std::vector<core::MediaEntry>& given) {
  // This runs in the constructor's initialiser list, so a negative size throws before any
  // controller exists and never reaches the byte total or the queue.
  std::vector<core::MediaEntry> items = distinct_items(given);
  for (const auto& item : items) {
    if (item.size < 0) throw core::ValueError("Scanned file sizes cannot be negative.");
  }
  return items;
}

// Absolute against the working folder, normalised, then canonical with links resolved as far as the
// path exists (the folder need not exist yet: planning creates it), as the checkpoint resolves it.
std::string canonical_destination(const std::string& dest_root) {
  return core::canonical_path(core::absolute_path(dest_root));
}

// The journal gets this text with each lookup and each record, so a changed spelling changes what
// is looked up. The last digit is inverted: flatten and convert on with delete off gives
// "layout=1;jpeg=1;keep=1".
std::string variant_of(bool flatten, bool convert_heic, bool delete_original) {
  auto digit = [](bool b) { return b ? "1" : "0"; };
  return std::string("layout=") + digit(flatten) + ";jpeg=" + digit(convert_heic) + ";keep=" + digit(!delete_original);
}

int64_t sum_of_sizes(const std::vector<core::MediaEntry>& items) {
  int64_t sum = 0;
  for (const auto& item : items) sum += item.size;
  return sum;
}

}  // namespace

// Out-of-range requests are moved to the nearest limit, not refused: 0 becomes 1 and 20 becomes 8.
int clamp_workers(int n) { return std::clamp(n, kMinWorkers, kMaxWorkers); }

ManifestWriter manifest_writer_for(const std::shared_ptr<ledgermoss::CsvManifest>& receipt) {
  // Captured by value, the shared pointer keeps the receipt alive as long as any copy of the
  // writer.
  return [receipt](const core::ReceiptRow& row) { receipt->write(row); };
}

// --- WorkQueue and FailureMap ----------------------------------------------------------------------

void TransferController::WorkQueue::put(core::MediaEntry entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back(std::move(entry));
}

// The emptiness test and the removal share one lock, so two workers cannot take the same entry. An
// empty queue returns nothing at once instead of waiting.
std::optional<core::MediaEntry> TransferController::WorkQueue::try_take() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.empty()) return std::nullopt;
  core::MediaEntry entry = std::move(entries_.front());
  entries_.pop_front();
  return entry;
}

bool TransferController::WorkQueue::empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.empty();
}

// `order_` keeps the failures in the order they first occurred and `index_` holds an iterator to
// each. A path that fails again keeps its place and takes the new size. The map has no lock of its
// own; callers hold the controller's `lock_`.
void TransferController::FailureMap::set(const std::string& remote, int64_t size) {
  auto it = index_.find(remote);
  if (it != index_.end()) {
    it->second->size = size;
    return;
  }
  order_.push_back({remote, size});
  index_.emplace(remote, std::prev(order_.end()));
}

void TransferController::FailureMap::erase(const std::string& remote) {
  auto it = index_.find(remote);
  if (it == index_.end()) return;
  // The list entry goes first, since its iterator is stored in the index entry erased next.
  order_.erase(it->second);
  index_.erase(it);
}

std::vector<core::MediaEntry> TransferController::FailureMap::entries() const {
  return {order_.begin(), order_.end()};
}

void TransferController::FailureMap::clear() {
  order_.clear();
  index_.clear();
}

// --- Construction ------------------------------------------------------------------------------------

std::shared_ptr<TransferController> TransferController::create(const DeviceAccess& device,
                                                               const std::vector<core::MediaEntry>& items,
                                                               const std::string& dest_root,
                                                               TransferCallbacks callbacks,
                                                               const TransferOptions& options) {
  // `process` calls `shared_from_this`, which needs an object already owned by a shared pointer.
  return std::make_shared<TransferController>(Passkey{}, device, items, dest_root, std::move(callbacks), options);
}

// Several initialisers read other members: the totals read `items_`, `variant_` reads the
// conversion flags, and `desired_workers_` reads `num_workers_`. Members are initialised in the
// order the class declares them, so each source must stay declared before its reader.
TransferController::TransferController(Passkey, const DeviceAccess& device, const std::vector<core::MediaEntry>& items,
                                       const std::string& dest_root, TransferCallbacks callbacks,
                                       const TransferOptions& options)
    : items_(checked_items(items)),
      total_(static_cast<int64_t>(items_.size())),
      dest_root_(canonical_destination(dest_root)),
      device_(device),
      connection_type_(options.connection_type),
      callbacks_(std::move(callbacks)),
      flatten_(options.flatten),
      layout_(options.flatten ? Layout::flat : Layout::tree),
      convert_heic_(options.convert_heic),
      delete_heic_after_convert_(options.delete_heic_after_convert),
      keep_heic_original_(options.keep_heic_original),
      heic_decoder_available_(options.heic_decoder_available),
      variant_(variant_of(flatten_, convert_heic_, delete_heic_after_convert_ && !keep_heic_original_)),
      bytes_total_(sum_of_sizes(items_)),
      t0_(device_.timing.now()),
      num_workers_(clamp_workers(options.num_workers)),
      desired_workers_(num_workers_) {
  // An empty id counts as none, so `prepare` asks the device for it when there are items.
  if (options.device_id && !options.device_id->empty()) device_id_ = options.device_id;
  for (const auto& item : items_) q_.put(item);
}

TransferController::~TransferController() {
  // run() joins every worker before it returns. A worker thread that drops the last reference runs
  // this destructor itself and cannot join itself.
  for (const auto& slot : threads_) {
    // Destroying a joinable `std::thread` terminates the program, so each one must be joined or
    // detached here.
    if (!slot->thread.joinable()) continue;
    if (slot->thread.get_id() == std::this_thread::get_id()) {
      slot->thread.detach();
    } else {
      slot->thread.join();
    }
  }
}

// --- Reading the state -------------------------------------------------------------------------------

core::TransferSummary TransferController::summary() const {
  // One hold of the lock keeps the counts consistent, as a finished file raises its counter and
  // leaves `failures_` in one hold too. Failures are counted by path, so a path listed with two
  // sizes counts once.
  std::lock_guard<std::recursive_mutex> lock(lock_);
  core::TransferSummary s;
  s.copied = copied_;
  s.skipped = skipped_;
  s.failed = static_cast<int64_t>(failures_.size());
  s.stopped = cancelled_.load();
  s.errors = errors_;
  s.total = total_;
  return s;
}

std::vector<core::MediaEntry> TransferController::failed_items() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return failures_.entries();
}

int TransferController::num_workers() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return num_workers_;
}

std::optional<std::string> TransferController::device_id() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return device_id_;
}

int TransferController::workers_started() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return static_cast<int>(threads_.size());
}

int TransferController::active_workers() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return active_workers_;
}

void TransferController::set_free_space_query_for_testing(std::function<uint64_t(const std::string&)> query) {
  // Set without a lock, so it must be in place before the run starts planning, which reads it.
  free_space_query_ = std::move(query);
}

void TransferController::set_checkpoint_close_fault_for_testing(std::function<void()> fault) {
  checkpoint_close_fault_ = std::move(fault);
}

// --- Control -----------------------------------------------------------------------------------------

void TransferController::log(const std::string& message) const { safe_call(callbacks_.log_callback, message); }

void TransferController::pause() {
  pause_event_->set();
  log("Pausing at the next file chunk…");
}

void TransferController::resume() {
  pause_event_->clear();
  log("Transfer resumed.");
}

void TransferController::stop(core::StopCause cause) {
  // Set before the stop event and the socket shutdown, so that a request failing because of them
  // finds the flag and ends its file as stopped, not failed.
  if (cause == core::StopCause::person) person_stop_ = true;
  cancelled_ = true;
  stop_event_->set();
  pause_event_->clear();  // a stopped run is never paused
  interrupt_sockets();
  decode_stop_->stop();
  log("Stopping safely; completed files are preserved.");
}

void TransferController::interrupt_sockets() {
  std::vector<std::shared_ptr<core::AfcConnection>> services;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // The copied shared pointers keep each connection object alive even if its session unregisters
    // it during the loop below.
    services.assign(services_.begin(), services_.end());
  }
  // Outside the lock: a stop never waits for a device request.
  for (const auto& service : services) {
    try {
      const auto socket = service->service_socket();
      if (socket) socket->shutdown(SHUT_RDWR);
    } catch (const core::OsError&) {
      // The connection is cut or gone already.
    }
  }
}

// Waits in rounds, because a worker may be added while earlier ones are being joined: with two
// slots copied and a third added meanwhile, 2 differs from 3 and another round follows. Threads
// already joined are skipped. The lock is released while joining, since workers need it to finish
// their files.
void TransferController::join() {
  for (;;) {
    std::vector<std::shared_ptr<WorkerSlot>> copy;
    {
      std::lock_guard<std::recursive_mutex> lock(lock_);
      copy = threads_;
    }
    for (const auto& slot : copy) {
      if (slot->thread.joinable()) slot->thread.join();
    }
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (copy.size() == threads_.size()) return;
  }
}

}  // namespace copyloom

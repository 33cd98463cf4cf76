// The controller's workers against the in-memory phone: a worker that cannot connect, a phone unplugged
// mid-run, a connection dropped while the phone stays attached, a stop at each step, pause and resume,
// scaling the pool mid-run, and retrying failures.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "controller_test_support.h"

#include "core/device_api.h"
#include "core/errors.h"
#include "core/event.h"
#include "core/threads.h"
#include "core/timeutil.h"

using copyloom::TransferController;
using copyloom::TransferOptions;
using fakes::Call;
using fakes::CallRecord;
using fakes::Fault;
using fakes::FaultKind;
using namespace controller_test;

namespace {

TransferOptions options(int workers, bool with_device = true) {
  TransferOptions o;
  o.num_workers = workers;
  if (with_device) o.device_id = "FAKE-0001";
  return o;
}

// Calls `action` with the controller on the phone's thread for the first call that `match` accepts.
void on_first_call(const std::shared_ptr<fakes::FakePhone>& phone,
                   const std::shared_ptr<TransferController>& ctl,
                   std::function<bool(const CallRecord&)> match,
                   std::function<void(TransferController&)> action) {
  std::weak_ptr<TransferController> weak = ctl;
  auto fired = std::make_shared<std::atomic<bool>>(false);
  phone->set_on_call([=](const CallRecord& call) {
    if (!match(call) || fired->exchange(true)) return;
    if (auto c = weak.lock()) action(*c);
  });
}

auto is_call(Call kind, const std::string& path = "") {
  return [kind, path](const CallRecord& c) { return c.call == kind && (path.empty() || c.path == path); };
}

TEST_F(ControllerTest, AWorkerThatCannotConnectStopsTheRunWithOneMessage) {
  struct Case {
    std::string device_text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"Lockdown failed (-5). Unlock your iPhone, tap Trust, and check the USB connection.",
       "Cannot connect a transfer worker to the scanned iPhone: Lockdown failed (-5). Unlock your iPhone, tap Trust, "
       "and check the USB connection. Reconnect, unlock, and scan again."},
      {"Device connection ended",
       "Cannot connect a transfer worker to the scanned iPhone: Device connection ended. Reconnect, unlock, and scan "
       "again."},
  };
  for (const auto& c : cases) {
    phone->clear_faults();
    phone->add_fault({.call = Call::connect, .kind = FaultKind::throw_device_error, .text = c.device_text});
    const auto items = add_files(6);
    auto ctl = make(items, options(3));
    const core::TransferSummary s = ctl->run();
    EXPECT_EQ(s, (core::TransferSummary{0, 0, 6, false, {c.message}, 6}));
    EXPECT_EQ(rec->count_log("Transfer needs attention: " + c.message), 1);
    EXPECT_EQ(ctl->failed_items(), items);
    for (const auto& [remote, reason] : rec->copy(rec->failed)) EXPECT_EQ(reason, c.message);
    int failed_workers = 0;
    for (int64_t wid = 1; wid <= 3; ++wid) {
      const auto st = rec->statuses_of(wid);
      ASSERT_FALSE(st.empty());
      EXPECT_EQ(st.front(), "idle");
      failed_workers += st.back() == "failed" ? 1 : 0;
    }
    EXPECT_GE(failed_workers, 1);
    EXPECT_EQ(rec->copy(rec->logs).back(), kIssues);
    EXPECT_EQ(phone->count(Call::fopen), 0);
  }
}

// While one lives, the system gives no thread of that name, as under a process or memory limit.
struct RefusedThread {
  explicit RefusedThread(const std::string& name) { core::refuse_thread_starts_for_tests(name); }
  ~RefusedThread() { core::refuse_thread_starts_for_tests(""); }
};

// A thread the system cannot give, wherever the run needs one (a worker, its finisher, the threads of a
// worker's device session or of planning's), stops the run with the system's own sentence: never as
// the phone's fault, and with every file accounted for.
TEST_F(ControllerTest, AThreadTheSystemCannotGiveStopsTheRunWithTheSystemsOwnError) {
  struct Case {
    std::string thread;
    bool with_device;  // without one, planning opens a session of its own to identify the device
  };
  const std::vector<Case> cases = {
      {"transfer-worker-1", true},     {"transfer-finisher", true}, {"transfer-connection", true},
      {"transfer-cancellation", true}, {"transfer-connection", false},
  };
  const std::string message =
      "The system could not start another thread: Resource temporarily unavailable. Close some programs and try "
      "again.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thread + (c.with_device ? "" : " (planning)"));
    TempDir fresh;
    use_new_phone();
    const auto items = add_files(3);
    auto ctl = make(items, options(1, c.with_device), fresh.path());
    core::TransferSummary s;
    {
      RefusedThread refused(c.thread);
      s = ctl->run();
    }
    EXPECT_EQ(s, (core::TransferSummary{0, 0, 3, false, {message}, 3}));
    EXPECT_EQ(ctl->failed_items(), items);
    const auto failed = rec->copy(rec->failed);
    EXPECT_EQ(failed.size(), items.size());
    for (const auto& [remote, reason] : failed) EXPECT_EQ(reason, message);
    EXPECT_EQ(rec->count_log("Transfer needs attention: " + message), 1);
    EXPECT_EQ(phone->count(Call::fopen), 0);
    EXPECT_TRUE(tree(fresh.path()).empty());
    EXPECT_TRUE(phone->wait_until_all_closed());
    EXPECT_EQ(rec->copy(rec->logs).back(), kIssues);
  }
}

// The phone goes away for good mid-run: the files the workers held fail with the device's text, the
// workers cannot connect again, and the run ends with that one message for everything left.
TEST_F(ControllerTest, APhoneUnpluggedMidRunEndsWithOneMessageAndLeavesNothingHalfDone) {
  const auto items = add_files(8);
  // From the 3rd read on, every request fails as a vanished device does; closing still works. The
  // reads wait until both workers have connected and opened a file: the phone goes mid-run, while each
  // worker holds a file, never before a worker's first connect (that would be a worker that cannot
  // connect, whose stop may come first and take the files the others hold).
  struct Shared {
    std::mutex mutex;
    std::set<int> holding;  // the connections that opened a file
    core::Event both_hold;
    std::atomic<int> reads{0};
  };
  auto shared = std::make_shared<Shared>();
  phone->set_on_call([shared](const CallRecord& c) {
    if (c.call == Call::fopen && !shared->both_hold.is_set()) {
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->holding.insert(c.connection);
      if (shared->holding.size() == 2) shared->both_hold.set();
    }
    if (c.call == Call::fread) {
      shared->both_hold.wait_for(60);
      ++shared->reads;
    }
    const bool request = c.call == Call::stat || c.call == Call::fopen || c.call == Call::fread || c.call == Call::connect;
    if (request && shared->reads >= 3) throw core::NativeDeviceError("Device connection ended");
  });
  // No time for a second attempt at a new session: each worker makes one.
  reconnection.within = 0;
  auto ctl = make(items, options(2));
  const core::TransferSummary s = ctl->run();

  const std::string message =
      "Cannot connect a transfer worker to the scanned iPhone: Device connection ended. Reconnect, unlock, and scan "
      "again.";
  // Two reads succeed; which files they belong to, and so whether both files are whole, depends on
  // how the workers met the phone.
  EXPECT_GE(s.copied, 1);
  EXPECT_LE(s.copied, 2);
  EXPECT_EQ(s.copied + s.failed, 8);
  EXPECT_EQ(s.errors, std::vector<std::string>{message});
  EXPECT_EQ(rec->count_log("Transfer needs attention: " + message), 1);
  // Only a file a worker held when the phone went has a reason of its own; at most one per worker.
  int device_reasons = 0;
  for (const auto& [remote, reason] : rec->copy(rec->failed)) {
    if (reason == message) continue;
    EXPECT_EQ(reason, "Device connection ended");
    ++device_reasons;
  }
  EXPECT_GE(device_reasons, 1);
  EXPECT_LE(device_reasons, 2);
  EXPECT_EQ(static_cast<int64_t>(rec->copy(rec->failed).size()), s.failed);
  int failed_rows = 0;
  for (const auto& row : receipt_rows(receipt_path)) failed_rows += row[3] == "failed" ? 1 : 0;
  EXPECT_EQ(failed_rows, device_reasons);
  for (const auto& saved : rec->copy(rec->saved)) {
    expect_copied({saved.remote_path, saved.bytes}, saved.local_path);
  }
  EXPECT_EQ(static_cast<int64_t>(rec->copy(rec->saved).size()), s.copied);
  EXPECT_EQ(static_cast<int64_t>(tree(dest.path()).size()), s.copied);
  EXPECT_FALSE(has_temporary_file(dest.path()));
  EXPECT_TRUE(phone->wait_until_all_closed());
  EXPECT_LE(phone->count(Call::connect), 4);  // each worker tried once more, never once per file
  EXPECT_EQ(rec->copy(rec->logs).back(), kIssues);
}

// A file is finished off the device once its bytes are read and checked. When the phone goes while it
// is still being synced and hashed, the run's stop leaves it to be finished: it is saved and recorded.
TEST_F(ControllerTest, AFileReadWholeIsSavedWhenThePhoneGoesWhileItIsFinished) {
  // The first file is large enough that its sync and hashing are still going on when the other
  // worker has met the vanished phone and stopped the run.
  const std::vector<core::MediaEntry> items = {add_file("IMG_0001.MOV", 48 << 20), add_file("IMG_0002.JPG"),
                                                add_file("IMG_0003.JPG"), add_file("IMG_0004.JPG")};
  struct Shared {
    std::atomic<int> first_stats{0};
    std::atomic<int> checked_on{-1};  // the connection that made the first file's last request
    core::Event gone;
  };
  auto shared = std::make_shared<Shared>();
  phone->set_on_call([shared, first = items[0].path](const CallRecord& c) {
    const bool request = c.call == Call::stat || c.call == Call::fopen || c.call == Call::fread || c.call == Call::connect;
    // The phone goes right after the first file's last request (the stat after its bytes) was answered:
    // at the next request of that connection. Going while that stat is still unanswered would let the
    // run's stop cut it, and a file whose check failed is rightly not saved.
    if (c.call == Call::stat && c.path == first && ++shared->first_stats == 2) {
      shared->checked_on = c.connection;
      return;
    }
    if (request && c.connection == shared->checked_on.load()) shared->gone.set();
    // The other worker's first file waits for that moment, whichever file it took.
    if (c.call == Call::stat && c.path != first) shared->gone.wait_for(60);
    if (request && shared->gone.is_set()) throw core::NativeDeviceError("Device connection ended");
  });
  const core::TransferSummary s = make(items, options(2))->run();
  phone->set_on_call(nullptr);

  EXPECT_EQ(s.copied, 1);
  EXPECT_EQ(s.failed, 3);
  EXPECT_EQ(s.errors.size(), 1u);
  expect_copied(items[0], dest.path() + items[0].path);
  EXPECT_FALSE(has_temporary_file(dest.path()));
  const core::TransferSummary next = make(items, options(1))->run();
  EXPECT_EQ(next.skipped, 1);
  EXPECT_EQ(next.copied, 3);
}

// Requests the phone's connections meet once they are lost: a request that the phone answers over a
// connection, and not the connection's close.
bool is_request(const CallRecord& call) {
  const bool request = call.call == Call::stat || call.call == Call::fopen || call.call == Call::fread ||
                       call.call == Call::fclose || call.call == Call::listdir;
  return request && call.connection != 0;
}

// A file read whole and verified waits for its worker's finisher while the run is stopped. A person's stop
// drops it, as any file not yet saved; a stop because the device went away saves and records it, as the
// run's own lost connection does: it needs the device no more.
TEST_F(ControllerTest, AFileReadBeforeAStopIsSavedOnlyWhenTheStopIsForTheDeviceGone) {
  struct Case {
    const char* name;
    core::StopCause cause;
    int64_t copied;
  };
  const std::vector<Case> cases = {{"person", core::StopCause::person, 1}, {"device gone", core::StopCause::device_gone, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    use_new_phone();
    const auto items = add_files(3);
    // The first file's report holds its finisher until the test lets it go; meanwhile the worker reads
    // the second file whole and waits to hand it over.
    auto held = core::make_event();
    auto let_go = core::make_event();
    rec = std::make_shared<Recorder>();
    auto callbacks = rec->callbacks(rec);
    callbacks.success_callback = [record = callbacks.success_callback, held, let_go,
                                  first = items[0].path](const core::SavedFile& saved) {
      if (saved.remote_path == first) {
        held->set();
        let_go->wait_for(60);
      }
      record(saved);
    };
    auto ctl = TransferController::create(device(), items, fresh.path(), std::move(callbacks), options(1));
    auto pending = run_async(ctl);
    // The second file's copy is read and checked once its last request, the stat after its bytes (each
    // file has two), has returned.
    ASSERT_TRUE(phone->wait_for_returns(Call::stat, 4));
    ASSERT_TRUE(held->wait_for(60));
    ctl->stop(c.cause);
    let_go->set();
    const core::TransferSummary s = pending.get();

    EXPECT_EQ(s, (core::TransferSummary{c.copied, 0, 0, true, {}, 3}));
    std::vector<std::string> expected = {items[0].path.substr(1)};
    if (c.copied == 2) expected.push_back(items[1].path.substr(1));
    EXPECT_EQ(tree(fresh.path()), expected);
    for (const std::string& relative : expected) expect_copied({"/" + relative, 3000}, fresh / relative);
    EXPECT_EQ(recorded_outputs(fresh.path()).size(), static_cast<size_t>(c.copied));
    EXPECT_EQ(phone->count(Call::fopen, items[2].path), 0);
    EXPECT_TRUE(rec->copy(rec->failed).empty());
    EXPECT_FALSE(has_temporary_file(fresh.path()));
    EXPECT_EQ(rec->copy(rec->logs).back(), kStopped);
  }
}

// One connection drops during one file while the phone stays attached. The file's next attempt runs over
// a new connection, which its worker opens once it has closed the dead one: every file is saved, the
// dropped one under its own name, after one retry line. However the loss shows (the device child gone,
// AFC's mux error on every later request, a request that timed out), and whichever request of the file
// meets it (a read, or the file-information request its copy starts with), the same.
TEST_F(ControllerTest, ADroppedConnectionIsRetriedOverANewConnectionAndEveryFileIsSaved) {
  struct Case {
    std::string name;
    Call meets;         // the file's request that meets the loss (the first of that kind)
    std::string first;  // what it raises
    std::string later;  // what every later request on that connection raises
    size_t opens;       // how often the file was opened: before the loss and after it, or after it only
  };
  const std::string mux = core::library_failure_text("Reading photo", core::kAfcMuxError);
  const std::vector<Case> cases = {
      {"device child gone", Call::fread, core::kConnectionEndedText, core::kSessionClosedText, 2},
      {"mux error", Call::fread, mux, mux, 2},
      {"request timed out", Call::fread, core::kTimedOutText, core::kSessionClosedText, 2},
      {"at its first request", Call::stat, core::kConnectionEndedText, core::kSessionClosedText, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    use_new_phone();
    const auto items = add_files(8);
    const std::string dropping = items[2].path;
    // The connection that first reads the third file drops there; a new one stays up.
    auto dead = std::make_shared<std::atomic<int>>(0);
    phone->set_on_call([=](const CallRecord& call) {
      if (!is_request(call)) return;
      int expected = 0;
      if (call.call == c.meets && call.path == dropping && dead->compare_exchange_strong(expected, call.connection)) {
        throw core::NativeDeviceError(c.first);
      }
      if (call.connection == dead->load()) throw core::NativeDeviceError(c.later);
    });
    auto ctl = make(items, options(1), fresh.path());
    const core::TransferSummary s = ctl->run();
    phone->set_on_call(nullptr);

    EXPECT_EQ(s, (core::TransferSummary{8, 0, 0, false, {}, 8}));
    EXPECT_TRUE(rec->copy(rec->failed).empty());
    EXPECT_TRUE(ctl->failed_items().empty());
    for (const auto& item : items) expect_copied(item, fresh.path() + item.path);
    EXPECT_EQ(tree(fresh.path()).size(), items.size());
    EXPECT_EQ(rec->count_log_prefix("Retrying "), 1);
    EXPECT_EQ(rec->count_log("Retrying IMG_0003.JPG (1/3): " + c.first), 1);
    // The worker's session and exactly one new one, opened after the dropped one was closed; the
    // dropped file's second attempt read over the new one.
    const std::vector<CallRecord> connects = phone->calls(Call::connect);
    ASSERT_EQ(connects.size(), 2u);
    int64_t dead_closed = 0;
    for (const CallRecord& call : phone->calls()) {
      const bool close = call.call == Call::afc_close || call.call == Call::lockdown_close;
      if (close && call.connection == dead->load() && dead_closed == 0) dead_closed = call.seq;
    }
    EXPECT_GT(dead_closed, 0);
    EXPECT_LT(dead_closed, connects[1].seq);
    std::vector<int> opened_on;
    for (const CallRecord& call : phone->calls(Call::fopen)) {
      if (call.path == dropping) opened_on.push_back(call.connection);
    }
    ASSERT_EQ(opened_on.size(), c.opens);
    EXPECT_EQ(opened_on.front() == dead->load(), c.opens == 2);
    EXPECT_NE(opened_on.back(), dead->load());
    const auto rows = receipt_rows(receipt_path);
    ASSERT_EQ(rows.size(), items.size());
    for (const auto& row : rows) EXPECT_EQ(row[3], "complete") << row[0];
    EXPECT_FALSE(has_temporary_file(fresh.path()));
    EXPECT_TRUE(phone->wait_until_all_closed());
    EXPECT_EQ(ctl->workers_started(), 1);
    EXPECT_EQ(rec->copy(rec->logs).back(), kComplete);
  }
}

// A copy's attempts are counted across its connections: a file whose connection drops at every attempt
// fails after its third, each over a connection of its own, with the retry lines and the text of any
// copy that failed three times; the worker's next connection copies the rest.
TEST_F(ControllerTest, AFileWhoseConnectionDropsAtEveryAttemptFailsAfterItsThirdAttempt) {
  const auto items = add_files(3);
  const std::string dropping = items[1].path;
  const std::string mux = core::library_failure_text("Reading photo", core::kAfcMuxError);
  struct Shared {
    std::mutex mutex;
    std::set<int> dead;
  };
  auto shared = std::make_shared<Shared>();
  phone->set_on_call([=](const CallRecord& call) {
    if (!is_request(call)) return;
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (call.call == Call::fread && call.path == dropping) shared->dead.insert(call.connection);
    if (shared->dead.count(call.connection) != 0) throw core::NativeDeviceError(mux);
  });
  auto ctl = make(items, options(1));
  const core::TransferSummary s = ctl->run();
  phone->set_on_call(nullptr);

  EXPECT_EQ(s, (core::TransferSummary{2, 0, 1, false, {}, 3}));
  EXPECT_EQ(rec->copy(rec->failed), (std::vector<std::pair<std::string, std::string>>{{dropping, mux}}));
  EXPECT_EQ(rec->count_log_prefix("Retrying "), 2);
  EXPECT_EQ(rec->count_log("Retrying IMG_0002.JPG (1/3): " + mux), 1);
  EXPECT_EQ(rec->count_log("Retrying IMG_0002.JPG (2/3): " + mux), 1);
  std::set<int> opened_on;
  for (const CallRecord& call : phone->calls(Call::fopen)) {
    if (call.path == dropping) opened_on.insert(call.connection);
  }
  EXPECT_EQ(opened_on.size(), 3u);
  // One connection for each attempt, and one more for the file left after the last.
  EXPECT_EQ(phone->count(Call::connect), 4);
  expect_copied(items[0], dest.path() + items[0].path);
  expect_copied(items[2], dest.path() + items[2].path);
  EXPECT_FALSE(fs::exists(dest.path() + dropping));
  const auto rows = receipt_rows(receipt_path);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][0], dropping);
  EXPECT_EQ(rows[1][1], dest.path() + dropping);  // the name reserved for it, kept across its connections
  EXPECT_EQ(rows[1][3], "failed");
  EXPECT_FALSE(has_temporary_file(dest.path()));
  EXPECT_TRUE(phone->wait_until_all_closed());
  EXPECT_EQ(rec->copy(rec->logs).back(), kIssues);
}

// What a connection attempt meets while the phone is not on the bus.
const std::string kNoDevice =
    "Opening device failed (-3). Unlock your iPhone, tap Trust, and check the USB connection.";

// A phone that leaves the bus (a USB blip, or an unplug) at the `at_read`-th read made once `workers`
// connections are up (reads wait for that: the phone goes mid-run, never before a worker's first
// connection): from then on every request over a connection made before fails as on a vanished
// device, for good, and every new connection is refused, until `back_after` were refused (then the phone
// is back; never when negative). Each refusal moves `seconds` on by one: a clock for the run that
// tells how long the phone has been away by the attempts that met it. `when_gone`, when set, runs as
// the phone goes, on the thread of the read that finds it gone.
struct AwayFromTheBus {
  std::mutex mutex;
  std::condition_variable all_up;
  std::set<int> seen;  // connections that made a request before the phone went
  int reads = 0;
  bool gone = false;
  int dead_upto = 0;  // connections up to this one were cut when the phone went
  std::atomic<int> refused{0};
  std::atomic<double> seconds{0};
  std::function<void()> when_gone;
};

std::shared_ptr<AwayFromTheBus> leaves_the_bus(fakes::FakePhone& phone, size_t workers, int at_read, int back_after) {
  auto away = std::make_shared<AwayFromTheBus>();
  phone.set_on_call([away, workers, at_read, back_after](const CallRecord& c) {
    std::unique_lock<std::mutex> lock(away->mutex);
    if (c.call == Call::connect) {
      if (!away->gone) return;
      away->seconds = away->seconds + 1;
      if (++away->refused == back_after) away->gone = false;
      throw core::NativeDeviceError(kNoDevice);
    }
    if (!is_request(c)) return;
    if (away->dead_upto == 0) {
      away->seen.insert(c.connection);
      away->all_up.notify_all();
      if (c.call != Call::fread) return;
      away->all_up.wait_for(lock, std::chrono::seconds(60),
                            [&] { return away->seen.size() >= workers || away->dead_upto != 0; });
    }
    if (away->dead_upto == 0) {
      if (++away->reads < at_read) return;
      away->gone = true;
      away->dead_upto = *away->seen.rbegin();
      away->all_up.notify_all();
      if (away->when_gone) away->when_gone();
    }
    if (away->gone || c.connection <= away->dead_upto) throw core::NativeDeviceError(core::kConnectionEndedText);
  });
  return away;
}

// Waits (at most a minute) until `rec` reported `n` files saved.
bool wait_for_saved(const Recorder& rec, size_t n) {
  return wait_until([&] { return rec.copy(rec.saved).size() >= n; });
}

// The phone leaves the bus for a moment mid-run, cutting every worker's connection, and comes back: each
// worker tries its new session again, after a short wait, until the phone is back; no file is lost, and
// each file whose copy the blip cut goes on with its next attempt.
TEST_F(ControllerTest, AWorkerTriesItsNewSessionAgainUntilThePhoneIsBackAndEveryFileIsSaved) {
  struct Case {
    int workers;
    int refusals;  // connections refused before the phone is back
  };
  reconnection = {.within = 60, .first_wait = 0.01, .longest_wait = 0.05};
  for (const Case& c : {Case{1, 1}, Case{1, 4}, Case{3, 6}}) {
    SCOPED_TRACE(std::to_string(c.workers) + " workers, " + std::to_string(c.refusals) + " refused");
    TempDir fresh;
    use_new_phone();
    const auto items = add_files(9);
    const auto away = leaves_the_bus(*phone, static_cast<size_t>(c.workers), 2, c.refusals);
    auto ctl = make(items, options(c.workers), fresh.path());
    const core::TransferSummary s = ctl->run();
    phone->set_on_call(nullptr);

    EXPECT_EQ(s, (core::TransferSummary{9, 0, 0, false, {}, 9}));
    EXPECT_EQ(away->refused.load(), c.refusals);
    EXPECT_TRUE(rec->copy(rec->failed).empty());
    for (const auto& item : items) expect_copied(item, fresh.path() + item.path);
    EXPECT_EQ(tree(fresh.path()).size(), items.size());
    EXPECT_GE(rec->count_log_prefix("Retrying "), 1);
    EXPECT_EQ(rec->count_log_prefix("Retrying IMG_"), rec->count_log_prefix("Retrying "));
    const auto rows = receipt_rows(receipt_path);
    ASSERT_EQ(rows.size(), items.size());
    for (const auto& row : rows) EXPECT_EQ(row[3], "complete") << row[0];
    EXPECT_FALSE(has_temporary_file(fresh.path()));
    EXPECT_TRUE(phone->wait_until_all_closed());
    EXPECT_EQ(rec->copy(rec->logs).back(), kComplete);
  }
}

// A phone that does not come back: the worker tries its new session until an attempt fails five seconds
// (by the run's clock) after its first failed one, and then the run ends with the message of a worker
// that cannot connect; the file whose connection was lost fails with that loss's error, the rest with
// the run's message.
TEST_F(ControllerTest, APhoneThatDoesNotComeBackEndsTheRunOnceItsTimeForANewSessionIsOver) {
  reconnection.first_wait = 0.01;
  reconnection.longest_wait = 0.05;
  const auto items = add_files(3);
  const auto away = leaves_the_bus(*phone, 1, 2, -1);
  timing.clock = [away] { return away->seconds.load(); };
  auto ctl = make(items, options(1));
  const core::TransferSummary s = ctl->run();
  phone->set_on_call(nullptr);

  const std::string message = "Cannot connect a transfer worker to the scanned iPhone: " + kNoDevice +
                              " Reconnect, unlock, and scan again.";
  EXPECT_EQ(s, (core::TransferSummary{1, 0, 2, false, {message}, 3}));
  // Refused at 1, 2, ... 6 seconds: the sixth came five seconds after the first.
  EXPECT_EQ(away->refused.load(), 6);
  EXPECT_EQ(rec->copy(rec->failed), (std::vector<std::pair<std::string, std::string>>{
                                        {items[1].path, core::kConnectionEndedText}, {items[2].path, message}}));
  EXPECT_EQ(rec->count_log("Retrying IMG_0002.JPG (1/3): " + std::string(core::kConnectionEndedText)), 1);
  EXPECT_EQ(rec->count_log_prefix("Retrying "), 1);
  expect_copied(items[0], dest.path() + items[0].path);
  EXPECT_EQ(tree(dest.path()).size(), 1u);
  EXPECT_FALSE(has_temporary_file(dest.path()));
  EXPECT_TRUE(phone->wait_until_all_closed());
  EXPECT_EQ(rec->copy(rec->logs).back(), kIssues);
}

// Counts how often the worker's thread ("transfer-worker-1") reads the run's clock.
struct WorkerClock {
  std::atomic<int> reads{0};
  double now() {
    if (core::current_thread_name() == "transfer-worker-1") ++reads;
    return core::monotonic_seconds();
  }
  // Waits (at most a minute) until the worker has read the clock `n` times.
  bool wait_for_reads(int n) const {
    return wait_until([&] { return reads.load() >= n; });
  }
};

// A stop, a person's or the presence monitor's for a device gone, while a worker waits to try its new
// session again ends the run at once, as a stop of a run under way: the file whose connection was lost
// is not reported, and no further attempt is made.
TEST_F(ControllerTest, AStopWhileAWorkerWaitsToTryItsNewSessionAgainEndsTheRunAtOnce) {
  reconnection = {.within = 600, .first_wait = 600, .longest_wait = 600};
  // After the phone went the worker reads the clock twice: as its new session starts (its time-out;
  // the session's wait reads it only then, at this poll step), and, the session refused, as it decides
  // how long to wait. The stop comes after the second.
  auto worker_clock = std::make_shared<WorkerClock>();
  timing.clock = [worker_clock] { return worker_clock->now(); };
  timing.poll_step = 600;
  for (const core::StopCause cause : {core::StopCause::person, core::StopCause::device_gone}) {
    SCOPED_TRACE(cause == core::StopCause::person ? "person" : "device gone");
    TempDir fresh;
    use_new_phone();
    const auto items = add_files(3);
    const auto away = leaves_the_bus(*phone, 1, 2, -1);
    auto reads_when_gone = std::make_shared<std::atomic<int>>(-1);
    away->when_gone = [worker_clock, reads_when_gone] { *reads_when_gone = worker_clock->reads.load(); };
    auto ctl = make(items, options(1), fresh.path());
    auto pending = run_async(ctl);
    ASSERT_TRUE(wait_for_saved(*rec, 1));
    ASSERT_TRUE(phone->wait_for_returns(Call::connect, 2));  // the worker's first and its refused new one
    ASSERT_TRUE(worker_clock->wait_for_reads(reads_when_gone->load() + 2));
    ctl->stop(cause);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const core::TransferSummary s = pending.get();
    phone->set_on_call(nullptr);

    EXPECT_EQ(s, (core::TransferSummary{1, 0, 0, true, {}, 3}));
    EXPECT_EQ(away->refused.load(), 1);
    EXPECT_EQ(phone->count(Call::connect), 2);
    EXPECT_TRUE(rec->copy(rec->failed).empty());
    EXPECT_EQ(rec->statuses_of(1).back(), "stopped");
    EXPECT_EQ(tree(fresh.path()), std::vector<std::string>{items[0].path.substr(1)});
    EXPECT_FALSE(has_temporary_file(fresh.path()));
    EXPECT_EQ(rec->count_log(kStopped), 1);  // Stop's own line may come after it
  }
}

// A user stop at each step: the run ends as stopped, what was saved stays, nothing is half written, no
// connection stays open, and nothing is reported failed.
TEST_F(ControllerTest, AStopAtEveryStepEndsTheRunCleanly) {
  struct Case {
    std::string name;
    bool with_device;
    bool prepared;  // an earlier run copied the files, so planning runs the recovery check
    std::function<bool(const CallRecord&)> when;
    int64_t copied;
    int64_t failed;
    bool workers;  // workers were started
  };
  const std::string second = "/DCIM/100APPLE/IMG_0002.JPG";
  const std::vector<Case> cases = {
      {"identification", false, false, is_call(Call::select_device), 0, 0, false},
      {"recovery check", true, true, is_call(Call::stat), 0, 0, false},
      {"worker connect", true, false, is_call(Call::connect), 0, 0, true},
      {"copy", true, false, is_call(Call::fread, second), 1, 0, true},
  };
  // The worker reads the second file while the first is still being finished (synced, hashed,
  // recorded); a stop before the first is saved would end both. The stop here comes once the first
  // is saved, so that it meets the second file alone.
  auto stop_after_saved = [this](TransferController& t) {
    wait_until([&] { return !rec->copy(rec->saved).empty(); });
    t.stop();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    use_new_phone();
    const auto items = add_files(3);
    auto build = [&] { return make(items, options(1, c.with_device), fresh.path()); };
    if (c.prepared) build()->run();
    auto ctl = build();
    if (c.copied > 0) {
      on_first_call(phone, ctl, c.when, stop_after_saved);
    } else {
      on_first_call(phone, ctl, c.when, [](TransferController& t) { t.stop(); });
    }
    const core::TransferSummary s = ctl->run();

    EXPECT_TRUE(s.stopped);
    EXPECT_EQ(s.copied, c.copied);
    EXPECT_EQ(s.skipped, 0);
    EXPECT_EQ(s.failed, c.failed);
    EXPECT_TRUE(s.errors.empty());
    EXPECT_EQ(ctl->workers_started() > 0, c.workers);
    EXPECT_EQ(rec->copy(rec->logs).back(), kStopped);
    EXPECT_EQ(rec->count_log("Stopping safely; completed files are preserved."), 1);
    EXPECT_EQ(static_cast<int64_t>(rec->copy(rec->failed).size()), c.failed);
    EXPECT_EQ(static_cast<int64_t>(receipt_rows(receipt_path).size()), c.copied + c.failed);
    EXPECT_FALSE(has_temporary_file(fresh.path()));
    EXPECT_TRUE(phone->wait_until_all_closed());
    if (c.name == "copy") {
      EXPECT_EQ(rec->statuses_of(1).back(), "stopped");
      EXPECT_FALSE(fs::exists(fresh.path() + second));
    }
    phone->set_on_call(nullptr);
    phone->release();
  }
}

// A person's Stop that cuts any request of a file (the phone holds it until its connection is shut
// down) ends that file as the Stop ends a copy under way: not reported failed, no receipt row, no
// checkpoint row, nothing under its name, and the next run copies it. A stop because the device went
// away leaves a file whose first request it cut failed with the device's error, as a lost connection
// with no attempt left does.
TEST_F(ControllerTest, AStopThatCutsAnyRequestOfAFileEndsThatFileUnrecordedForTheNextRun) {
  struct Case {
    std::string name;
    Call call;
    int skip;  // matching calls that pass first
    core::StopCause cause;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"its information", Call::stat, 0, core::StopCause::person, false},
      {"the open", Call::fopen, 0, core::StopCause::person, false},
      {"a read", Call::fread, 0, core::StopCause::person, false},
      {"the close", Call::fclose, 0, core::StopCause::person, false},
      {"its information after its bytes", Call::stat, 1, core::StopCause::person, false},
      {"its information, the device gone", Call::stat, 0, core::StopCause::device_gone, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    use_new_phone();
    const std::vector<core::MediaEntry> items = add_files(1);
    phone->add_fault({.call = c.call, .path = items[0].path, .kind = FaultKind::block_until_shutdown, .skip = c.skip,
                      .times = 1});
    auto ctl = make(items, options(1), fresh.path());
    auto pending = run_async(ctl);
    ASSERT_TRUE(phone->wait_until_blocked());
    ctl->stop(c.cause);
    const core::TransferSummary s = pending.get();

    EXPECT_EQ(s, (core::TransferSummary{0, 0, c.fails ? 1 : 0, true, {}, 1}));
    if (c.fails) {
      EXPECT_EQ(rec->copy(rec->failed),
                (std::vector<std::pair<std::string, std::string>>{{items[0].path, core::kSessionClosedText}}));
    } else {
      EXPECT_TRUE(rec->copy(rec->failed).empty());
      EXPECT_EQ(rec->statuses_of(1).back(), "stopped");
    }
    EXPECT_EQ(receipt_rows(receipt_path).size(), c.fails ? 1u : 0u);
    EXPECT_TRUE(recorded_outputs(fresh.path()).empty());
    EXPECT_TRUE(tree(fresh.path()).empty());
    EXPECT_EQ(rec->count_log(kStopped), 1);  // Stop's own line may come after it
    EXPECT_TRUE(phone->wait_until_all_closed());

    EXPECT_EQ(make(items, options(1), fresh.path())->run(), (core::TransferSummary{1, 0, 0, false, {}, 1}));
    EXPECT_EQ(tree(fresh.path()), std::vector<std::string>{items[0].path.substr(1)});
    expect_copied(items[0], fresh.path() + items[0].path);
  }
}

TEST_F(ControllerTest, WorkersStartedAfterAStopNeverConnect) {
  const auto items = add_files(3);
  rec = std::make_shared<Recorder>();
  auto callbacks = rec->callbacks(rec);
  std::weak_ptr<TransferController> weak;
  auto record_log = callbacks.log_callback;
  callbacks.log_callback = [&weak, record_log](const std::string& line) {
    record_log(line);
    if (line.rfind("Transferring ", 0) == 0) {
      if (auto t = weak.lock()) t->stop();
    }
  };
  auto ctl = TransferController::create(device(), items, dest.path(), callbacks, options(2));
  weak = ctl;
  EXPECT_EQ(ctl->run(), (core::TransferSummary{0, 0, 0, true, {}, 3}));
  EXPECT_EQ(ctl->workers_started(), 2);
  EXPECT_EQ(rec->statuses_of(1), std::vector<std::string>{"idle"});
  EXPECT_EQ(rec->statuses_of(2), std::vector<std::string>{"idle"});
  EXPECT_EQ(phone->count(Call::connect), 0);
}

TEST_F(ControllerTest, PauseHoldsTheWorkersUntilResume) {
  const auto items = add_files(4);
  auto ctl = make(items, options(1));
  on_first_call(phone, ctl, is_call(Call::fread, items[1].path), [](TransferController& t) { t.pause(); });
  auto pending = run_async(ctl);
  ASSERT_TRUE(phone->wait_for_calls(Call::fread, 2));
  // Held at the control point after the read: nothing more is read while paused.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(phone->count(Call::fread), 2);
  EXPECT_EQ(rec->statuses_of(1).back(), "copying");
  EXPECT_TRUE(ctl->is_running());
  ctl->resume();
  const core::TransferSummary s = pending.get();
  EXPECT_EQ(s, (core::TransferSummary{4, 0, 0, false, {}, 4}));
  for (const auto& item : items) expect_copied(item, dest.path() + item.path);
  EXPECT_EQ(rec->count_log("Pausing at the next file chunk…"), 1);
  EXPECT_EQ(rec->count_log("Transfer resumed."), 1);
}

TEST_F(ControllerTest, AStopWhilePausedEndsTheRun) {
  const auto items = add_files(3);
  auto ctl = make(items, options(2));
  ctl->pause();  // a pause in force when run starts holds planning at its first control point
  auto pending = run_async(ctl);
  // The stop comes once planning has opened the checkpoint, just before that control point.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(dest / ".tessalune/checkpoint.sqlite3") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(fs::exists(dest / ".tessalune/checkpoint.sqlite3")) << "planning never opened the checkpoint";
  ctl->stop();
  const core::TransferSummary s = pending.get();
  EXPECT_EQ(s, (core::TransferSummary{0, 0, 0, true, {}, 3}));
  EXPECT_EQ(phone->count(Call::fopen), 0);
}

TEST_F(ControllerTest, ScalingFourToTwoToSixWorkersMidRun) {
  const auto items = add_files(40);
  auto ctl = make(items, options(4));
  std::weak_ptr<TransferController> weak = ctl;
  auto reads = std::make_shared<std::atomic<int>>(0);
  auto threads_in_window = std::make_shared<std::set<std::string>>();
  auto window_mutex = std::make_shared<std::mutex>();
  phone->set_on_call([=](const CallRecord& c) {
    if (c.call != Call::fread) return;
    const int n = ++*reads;
    auto t = weak.lock();
    if (!t) return;
    if (n == 6) t->scale_workers(2);
    // Each of the four may finish the file it held; from the 10th read on only two take files.
    if (n >= 10 && n < 16) {
      std::lock_guard<std::mutex> lock(*window_mutex);
      threads_in_window->insert(c.thread);
    }
    if (n == 16) t->scale_workers(6);
  });
  const core::TransferSummary s = ctl->run();
  phone->set_on_call(nullptr);

  EXPECT_EQ(s, (core::TransferSummary{40, 0, 0, false, {}, 40}));
  EXPECT_EQ(ctl->workers_started(), 8);
  EXPECT_LE(threads_in_window->size(), 2u);
  for (const auto& item : items) {
    EXPECT_EQ(phone->count(Call::fopen, item.path), 1);
    expect_copied(item, dest.path() + item.path);
  }
  for (int64_t wid = 5; wid <= 8; ++wid) EXPECT_EQ(rec->statuses_of(wid).at(0), "idle");
  EXPECT_EQ(receipt_rows(receipt_path).size(), 40u);
  EXPECT_EQ(ctl->active_workers(), 0);
}

// A retry can put files back just as the last worker found the queue empty. They must not vanish:
// the run reports them failed and ends with issues instead of "complete".
TEST_F(ControllerTest, FilesRequeuedAsTheLastWorkerEndsAreReportedFailed) {
  const auto items = add_files(2);
  phone->add_fault({.call = Call::fopen, .path = items[0].path, .kind = FaultKind::throw_device_error, .text = "Opening photo failed (-1). Unlock your iPhone, tap Trust, and check the USB connection."});
  auto ctl = make(items, options(1));
  auto requeued = std::make_shared<std::atomic<int>>(-1);
  on_first_call(phone, ctl, is_call(Call::afc_close), [requeued](TransferController& t) { *requeued = t.retry_failed(); });
  const core::TransferSummary s = ctl->run();

  EXPECT_EQ(*requeued, 1);  // the worker was still alive, so no new worker was started
  EXPECT_EQ(ctl->workers_started(), 1);
  EXPECT_EQ(s.copied, 1);
  EXPECT_EQ(s.failed, 1);
  EXPECT_EQ(ctl->failed_items(), std::vector<core::MediaEntry>{items[0]});
  const auto failed = rec->copy(rec->failed);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1], std::make_pair(items[0].path,
                                      std::string("The transfer ended before this file was copied. Retry the failed files.")));
  EXPECT_EQ(rec->copy(rec->logs).back(), kIssues);
}

TEST_F(ControllerTest, RetryFailedDuringARunQueuesFailuresForTheLiveWorker) {
  const auto items = add_files(3);
  // The first file fails its three attempts, then reads normally.
  phone->add_fault({.call = Call::fopen, .path = items[0].path, .kind = FaultKind::throw_device_error, .text = "Opening photo failed (-1). Unlock your iPhone, tap Trust, and check the USB connection.", .times = 3});
  auto ctl = make(items, options(1));
  auto requeued = std::make_shared<std::atomic<int>>(-1);
  on_first_call(phone, ctl, is_call(Call::fopen, items[2].path), [requeued](TransferController& t) { *requeued = t.retry_failed(); });
  const core::TransferSummary s = ctl->run();

  EXPECT_EQ(*requeued, 1);
  EXPECT_EQ(s, (core::TransferSummary{3, 0, 0, false, {}, 3}));
  EXPECT_EQ(ctl->workers_started(), 1);
  EXPECT_EQ(rec->count_log_prefix("Retrying IMG_0001.JPG ("), 2);
  const auto rows = receipt_rows(receipt_path);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][3], "failed");
  EXPECT_EQ(rows[0][1], dest.path() + items[0].path);  // the reserved name
  EXPECT_EQ(rows[3][0], items[0].path);
  EXPECT_EQ(rows[3][3], "complete");
  // The name reserved by the failed attempt stays taken within this controller.
  EXPECT_EQ(rows[3][1], dest / "DCIM/100APPLE/IMG_0001 (1).JPG");
  EXPECT_EQ(rec->copy(rec->logs).back(), kComplete);
}

// A worker reads its next file from the phone while its previous file is still being finished (the
// checkpoint row, the receipt row, the reports); each file's events still come in order.
TEST_F(ControllerTest, AWorkerReadsTheNextFileWhileThePreviousOneIsFinished) {
  const auto items = add_files(3);
  auto overlapped = std::make_shared<std::atomic<bool>>(false);
  auto ctl = make(items, options(1), "", [&](copyloom::TransferCallbacks& callbacks) {
    callbacks.success_callback = [record = callbacks.success_callback, phone = phone, first = items[0].path,
                                  overlapped](const core::SavedFile& saved) {
      // The first file's report waits for the second file's read, which only a worker that went on
      // without it can make.
      if (saved.remote_path == first) *overlapped = phone->wait_for_calls(Call::fread, 2, 30);
      record(saved);
    };
  });
  EXPECT_EQ(ctl->run(), (core::TransferSummary{3, 0, 0, false, {}, 3}));

  EXPECT_TRUE(overlapped->load());
  for (const auto& item : items) expect_copied(item, dest.path() + item.path);
  EXPECT_EQ(rec->statuses_of(1), (std::vector<std::string>{"idle", "copying", "ok", "copying", "ok", "copying", "ok"}));
  std::vector<std::string> saved_order;
  for (const auto& saved : rec->copy(rec->saved)) saved_order.push_back(saved.remote_path);
  EXPECT_EQ(saved_order, (std::vector<std::string>{items[0].path, items[1].path, items[2].path}));
  const auto rows = receipt_rows(receipt_path);
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i][0], items[i].path);
}

// After a fatal error the file in progress is listed failed with the run's first fatal message, as
// are the files still queued; a user stop would leave them unreported.
TEST_F(ControllerTest, AFatalErrorListsTheFileInProgressAsFailed) {
  const auto items = add_files(4);
  phone->add_fault({.call = Call::fread, .path = items[0].path, .kind = FaultKind::block_until_shutdown});
  auto ctl = make(items, options(1));
  auto pending = run_async(ctl);
  ASSERT_TRUE(phone->wait_until_blocked());
  phone->add_fault({.call = Call::connect, .kind = FaultKind::throw_device_error, .text = "Device connection ended"});
  ctl->scale_workers(2);
  const core::TransferSummary s = pending.get();

  const std::string message =
      "Cannot connect a transfer worker to the scanned iPhone: Device connection ended. Reconnect, unlock, and scan "
      "again.";
  EXPECT_EQ(s, (core::TransferSummary{0, 0, 4, false, {message}, 4}));
  EXPECT_EQ(ctl->failed_items(), items);
  EXPECT_EQ(rec->copy(rec->failed).at(0), std::make_pair(items[0].path, message));
  EXPECT_EQ(rec->statuses_of(1).back(), "stopped");
  EXPECT_EQ(rec->statuses_of(2).back(), "failed");
  EXPECT_TRUE(receipt_rows(receipt_path).empty());
  EXPECT_FALSE(has_temporary_file(dest.path()));
  EXPECT_EQ(rec->copy(rec->logs).back(), kIssues);
}

}  // namespace

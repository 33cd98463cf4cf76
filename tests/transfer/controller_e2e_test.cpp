// The transfer controller end to end: the real device adapter (device children running libimobiledevice)
// against the simulated phone, writing into a real destination with its checkpoint and receipt.
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "controller_test_support.h"
#include "devsim_fixture.h"
#include "device/adapter.h"
#include "heic_fixtures.h"
#include "transfer/heic.h"

using copyloom::TransferController;
using copyloom::TransferOptions;
using namespace controller_test;


namespace {

// Distinct bytes for each device file, derived from its name.
std::string content_for(const std::string& name, size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 2166136261u;
  for (const char c : name) x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<char>(x);
  }
  return bytes;
}

class ControllerE2E : public ::testing::Test {
 protected:

  // A file /DCIM/<relative> on the phone; returns its MediaEntry.
  core::MediaEntry add(const std::string& relative, size_t size) {
    return add_bytes(relative, content_for(relative, size));
  }
  core::MediaEntry add_bytes(const std::string& relative, const std::string& bytes) {
    devsim_test::write_file(dcim / relative, bytes);
    sources["/DCIM/" + relative] = bytes;
    return {"/DCIM/" + relative, static_cast<int64_t>(bytes.size())};
  }
  std::vector<core::MediaEntry> add_many(int n, size_t size) {
    std::vector<core::MediaEntry> items;
    for (int i = 1; i <= n; ++i) {
      char name[40];
      std::snprintf(name, sizeof name, "100APPLE/IMG_%04d.JPG", i);
      items.push_back(add(name, size));
    }
    return items;
  }

  std::shared_ptr<TransferController> make(const std::vector<core::MediaEntry>& items, TransferOptions options = {}) {
    rec = std::make_shared<Recorder>();
    receipt_path = receipts / ("transfer_" + std::to_string(++receipt_count) + ".csv");
    receipt = std::make_shared<ledgermoss::CsvManifest>(receipt_path);
    auto callbacks = rec->callbacks(rec);
    callbacks.manifest_writer = copyloom::manifest_writer_for(receipt);
    return TransferController::create(copyloom::DeviceAccess{bay, copyloom::transfer_timing(), reconnection}, items,
                                      dest.path(), std::move(callbacks), options);
  }

  // Every success reported holds exactly the device file's bytes.
  void expect_saved_files_identical() {
    for (const auto& saved : rec->copy(rec->saved)) {
      EXPECT_EQ(read_file(saved.local_path), sources.at(saved.remote_path)) << saved.local_path;
    }
  }

  // Waits (at most a minute: a loaded machine under the sanitizers is slow) until at least `n` files
  // were reported saved.
  bool wait_for_saved(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (rec->copy(rec->saved).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  static std::future<core::TransferSummary> run_async(const std::shared_ptr<TransferController>& ctl) {
    return std::async(std::launch::async, [ctl] { return ctl->run(); });
  }

  core::Cradlebay bay = cradlebay::facade();
  copyloom::Reconnection reconnection;  // the product's unless a test sets its own
  TempDir dcim;
  TempDir dest;
  TempDir receipts;
  std::map<std::string, std::string> sources;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<ledgermoss::CsvManifest> receipt;
  std::string receipt_path;
  int receipt_count = 0;
};

// The same small tree in both layouts: the tree keeps the phone's folders, flatten puts every file in
// the destination and numbers a repeated name. The device identifier comes from the phone itself.
TEST_F(ControllerE2E, ANormalRunCopiesTheTreeInBothLayouts) {
  const std::vector<core::MediaEntry> items = {
      add("100APPLE/IMG_0001.JPG", 300000), add("100APPLE/IMG_0002.MOV", 2500000),
      add("101APPLE/IMG_0001.JPG", 12345), add("101APPLE/EMPTY.PNG", 0)};
  struct Case {
    bool flatten;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {false,
       {"DCIM/100APPLE/IMG_0001.JPG", "DCIM/100APPLE/IMG_0002.MOV", "DCIM/101APPLE/EMPTY.PNG",
        "DCIM/101APPLE/IMG_0001.JPG"}},
      {true, {"EMPTY.PNG", "IMG_0001 (1).JPG", "IMG_0001.JPG", "IMG_0002.MOV"}},
  };
  devsim_test::SimulatedPhone phone(dcim.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flatten ? "flatten" : "tree");
    std::filesystem::remove_all(dest / "DCIM");
    std::filesystem::remove_all(dest / ".tessalune");
    for (const auto& f : c.files) std::filesystem::remove(dest / f);
    TransferOptions o;
    o.flatten = c.flatten;
    auto ctl = make(items, o);
    const core::TransferSummary s = ctl->run();
    EXPECT_EQ(s, (core::TransferSummary{4, 0, 0, false, {}, 4}));
    EXPECT_EQ(ctl->device_id(), std::string(devsim_test::kDefaultUdid));
    EXPECT_EQ(tree(dest.path()), c.files);
    expect_saved_files_identical();
    EXPECT_EQ(rec->copy(rec->saved).size(), 4u);
    const auto rows = receipt_rows(receipt_path);
    ASSERT_EQ(rows.size(), 4u);
    for (const auto& row : rows) EXPECT_EQ(row[3], "complete");
    EXPECT_FALSE(has_temporary_file(dest.path()));
    EXPECT_EQ(rec->copy(rec->logs).back(), kComplete);
    EXPECT_EQ(rec->copy(rec->stats).back().bytes_done, 300000 + 2500000 + 12345);
    EXPECT_EQ(phone.last_label(), "Varnelo");
  }
}

TEST_F(ControllerE2E, HeicPhotosGetAJpegCopy) {
  if (!copyloom::heic_ok()) GTEST_SKIP() << "no HEVC decoder";
  const std::string made = receipts / "made.heic";
  heic_fixtures::write_heic(made, heic_fixtures::HeicSpec{});
  const auto heic = add_bytes("100APPLE/IMG_0001.HEIC", read_file(made));
  const auto video = add("100APPLE/IMG_0002.MOV", 40000);
  devsim_test::SimulatedPhone phone(dcim.path());
  TransferOptions o;
  o.convert_heic = true;
  o.delete_heic_after_convert = true;
  EXPECT_EQ(make({heic, video}, o)->run(), (core::TransferSummary{2, 0, 0, false, {}, 2}));
  EXPECT_EQ(tree(dest.path()), (std::vector<std::string>{"DCIM/100APPLE/IMG_0001.jpg", "DCIM/100APPLE/IMG_0002.MOV"}));
  const std::string jpeg = read_file(dest / "DCIM/100APPLE/IMG_0001.jpg");
  ASSERT_GE(jpeg.size(), 4u);
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(rec->count_log("Created JPEG: IMG_0001.jpg"), 1);
  // Reused with the same options, whatever the outputs are.
  EXPECT_EQ(make({heic, video}, o)->run().skipped, 2);
}

// A second run over the same destination reuses every verified copy without reading any file: the phone
// of the second run refuses every open, so any read would fail a file. An output changed on disk is then
// copied anew under the next free name, and the changed file is left alone.
TEST_F(ControllerE2E, ASecondRunReusesEveryCopyWithoutReadingAndAChangedOutputIsCopiedAnew) {
  const auto items = add_many(6, 70000);
  {
    devsim_test::SimulatedPhone phone(dcim.path());
    ASSERT_EQ(make(items)->run().copied, 6);  // what follows changes one of these copies
  }
  const auto first_tree = tree(dest.path());
  std::map<std::string, std::string> first_bytes;
  for (const auto& name : first_tree) first_bytes[name] = read_file(dest / name);
  {
    devsim_test::SimulatedPhone phone(dcim.path(), R"({"faults": [{"op": "open", "afc_error": 7}]})");
    const core::TransferSummary s = make(items)->run();
    EXPECT_EQ(s, (core::TransferSummary{0, 6, 0, false, {}, 6}));
    EXPECT_EQ(rec->count_log("Recovery check: 6 verified files can be reused."), 1);
    EXPECT_EQ(rec->count_log_prefix("Verified existing copy: IMG_"), 6);
    EXPECT_EQ(rec->copy(rec->logs).back(), kComplete);
  }
  EXPECT_EQ(tree(dest.path()), first_tree);
  for (const auto& [name, bytes] : first_bytes) EXPECT_EQ(read_file(dest / name), bytes);

  const std::string changed = dest / "DCIM/100APPLE/IMG_0003.JPG";
  std::string bytes = read_file(changed);
  ASSERT_GT(bytes.size(), 1000u);
  bytes[1000] ^= 0x21;
  write_file(changed, bytes);
  {
    // Only the changed file may be read now.
    devsim_test::SimulatedPhone phone(
        dcim.path(), R"({"faults": [{"path": "/DCIM/100APPLE/IMG_000[!3].JPG", "op": "open", "afc_error": 7}]})");
    const core::TransferSummary s = make(items)->run();
    EXPECT_EQ(s, (core::TransferSummary{1, 5, 0, false, {}, 6}));
  }
  EXPECT_EQ(read_file(changed), bytes);
  EXPECT_EQ(read_file(dest / "DCIM/100APPLE/IMG_0003 (1).JPG"), sources.at(items[2].path));
  EXPECT_EQ(tree(dest.path()).size(), 7u);
}

// The one-folder layout: an identical photo under the same name in another phone folder, first taken
// by a later run, gets a copy and a checkpoint row of its own beside the first photo's.
TEST_F(ControllerE2E, AnIdenticalPhotoOfAnotherPhoneFolderGetsACopyOfItsOwn) {
  const auto first = add("100APPLE/IMG_0001.JPG", 50000);
  const auto second = add_bytes("101APPLE/IMG_0001.JPG", sources.at(first.path));
  devsim_test::SimulatedPhone phone(dcim.path());
  TransferOptions o;
  o.flatten = true;
  ASSERT_EQ(make({first}, o)->run().copied, 1);

  EXPECT_EQ(make({first, second}, o)->run(), (core::TransferSummary{1, 1, 0, false, {}, 2}));
  EXPECT_EQ(tree(dest.path()), (std::vector<std::string>{"IMG_0001 (1).JPG", "IMG_0001.JPG"}));
  const std::map<std::string, std::vector<std::string>> expected = {{first.path, {"IMG_0001.JPG"}},
                                                                    {second.path, {"IMG_0001 (1).JPG"}}};
  EXPECT_EQ(recorded_outputs(dest.path()), expected);
  expect_saved_files_identical();
}

// Every worker fails to connect to a device that is gone: the run has one fatal message, logged once,
// and every file is failed with it.
TEST_F(ControllerE2E, WorkersThatCannotConnectStopTheRunWithOneMessage) {
  const auto items = add_many(5, 1000);
  devsim_test::SimulatedPhone phone(dcim.path());
  phone.detach();
  TransferOptions o;
  o.device_id = devsim_test::kDefaultUdid;
  auto ctl = make(items, o);
  const core::TransferSummary s = ctl->run();
  ASSERT_EQ(s.errors.size(), 1u);
  const std::string message = s.errors[0];
  EXPECT_EQ(message.rfind("Cannot connect a transfer worker to the scanned iPhone: ", 0), 0u) << message;
  EXPECT_EQ(rec->count_log("Transfer needs attention: " + message), 1);
  EXPECT_EQ(s.copied, 0);
  EXPECT_EQ(s.failed, 5);
  const auto failed = rec->copy(rec->failed);
  EXPECT_EQ(failed.size(), 5u);
  for (const auto& [remote, reason] : failed) EXPECT_EQ(reason, message);
  EXPECT_EQ(tree(dest.path()), std::vector<std::string>{});
  EXPECT_EQ(rec->copy(rec->logs).back(), kIssues);
}

// The phone goes away after the first saved file: the files in flight and those left fail, nothing
// is left half written, and what was saved is whole. The workers cannot connect again, so the run ends
// with that one message; only the files in flight carry the device's own reason.
TEST_F(ControllerE2E, APhoneUnpluggedMidRunFailsTheRestAndKeepsWhatWasSaved) {
  const auto items = add_many(12, 200000);
  // The phone holds back the reads of the last three files: however late the unplug comes, the two
  // workers have a file in hand and one is left for a worker that would connect again.
  devsim_test::SimulatedPhone phone(dcim.path(), R"({"devices": [{"bandwidth_mb_per_s": 4}],
      "faults": [{"path": "*/IMG_001[0-2].JPG", "op": "read", "stall": true}]})");
  TransferOptions o;
  o.num_workers = 2;
  auto ctl = make(items, o);
  auto done = run_async(ctl);
  ASSERT_TRUE(wait_for_saved(1));
  phone.detach();
  const core::TransferSummary s = done.get();
  EXPECT_GE(s.copied, 1);
  EXPECT_GE(s.failed, 1);
  EXPECT_EQ(s.copied + s.failed, 12);
  EXPECT_FALSE(s.stopped);
  EXPECT_EQ(static_cast<int64_t>(tree(dest.path()).size()), s.copied);
  EXPECT_FALSE(has_temporary_file(dest.path()));
  expect_saved_files_identical();
  EXPECT_EQ(static_cast<int64_t>(ctl->failed_items().size()), s.failed);
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0].rfind("Cannot connect a transfer worker to the scanned iPhone: ", 0), 0u) << s.errors[0];
  int own_reasons = 0;
  for (const auto& [remote, reason] : rec->copy(rec->failed)) own_reasons += reason == s.errors[0] ? 0 : 1;
  EXPECT_LE(own_reasons, o.num_workers);
  EXPECT_EQ(rec->copy(rec->logs).back(), kIssues);
}

// One connection drops during one file while the phone stays attached (one worker, one drop after 64 KB):
// the file's next attempt runs over the worker's new connection, and every file is saved.
TEST_F(ControllerE2E, ADroppedConnectionIsRetriedOverANewConnection) {
  const auto items = add_many(6, 200000);
  devsim_test::SimulatedPhone phone(
      dcim.path(), R"({"faults": [{"path": "/DCIM/100APPLE/IMG_0002.JPG", "drop_after_bytes": 65536, "count": 1}]})");
  TransferOptions o;
  o.num_workers = 1;
  auto ctl = make(items, o);
  const core::TransferSummary s = ctl->run();
  EXPECT_EQ(s, (core::TransferSummary{6, 0, 0, false, {}, 6}));
  EXPECT_TRUE(rec->copy(rec->failed).empty());
  const auto logs = rec->copy(rec->logs);
  std::vector<std::string> retries;
  for (const std::string& line : logs) {
    if (line.rfind("Retrying ", 0) == 0) retries.push_back(line);
  }
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].rfind("Retrying IMG_0002.JPG (1/3): ", 0), 0u) << retries[0];
  EXPECT_NE(retries[0].find(" failed (30)."), std::string::npos) << retries[0];
  EXPECT_EQ(tree(dest.path()).size(), 6u);
  expect_saved_files_identical();
  EXPECT_EQ(rec->copy(rec->saved).size(), 6u);
  EXPECT_FALSE(has_temporary_file(dest.path()));
  EXPECT_EQ(logs.back(), kComplete);
}

// The phone leaves the bus for a moment mid-run, as a phone that re-enumerates does, cutting every
// worker's connection, and comes back once a worker has looked for it in vain: the workers open new
// sessions, each file whose copy the blip cut goes on with its next attempt, and every file is saved.
// (The workers may try for a minute here, so that a slow machine cannot make the phone's return come
// too late.)
TEST_F(ControllerE2E, APhoneAwayFromTheBusForAMomentCostsNoFile) {
  const auto items = add_many(30, 100000);
  // The first read of each of the first three files is held until the phone goes: the blip meets each
  // of the three workers with a file in hand.
  devsim_test::SimulatedPhone phone(dcim.path(), R"({"devices": [{"bandwidth_mb_per_s": 4}],
      "faults": [{"path": "*/IMG_000[1-3].JPG", "op": "read", "stall": true, "count": 3}]})");
  reconnection.within = 60;
  TransferOptions o;
  o.num_workers = 3;
  o.device_id = devsim_test::kDefaultUdid;
  auto ctl = make(items, o);
  auto done = run_async(ctl);
  ASSERT_TRUE(phone.wait_until_stalled(3));
  phone.detach();
  ASSERT_TRUE(phone.wait_until_unlisted(1));
  phone.attach();
  const core::TransferSummary s = done.get();

  EXPECT_EQ(s, (core::TransferSummary{30, 0, 0, false, {}, 30}));
  EXPECT_TRUE(rec->copy(rec->failed).empty());
  EXPECT_EQ(rec->count_log_prefix("Retrying "), 3);
  EXPECT_EQ(rec->count_log_prefix("Retrying IMG_000"), 3);
  EXPECT_EQ(tree(dest.path()).size(), items.size());
  expect_saved_files_identical();
  EXPECT_FALSE(has_temporary_file(dest.path()));
  EXPECT_EQ(rec->copy(rec->logs).back(), kComplete);
}

// A user stop mid-run: the run ends as stopped, and the next run copies only what the stopped one had
// not finished.
TEST_F(ControllerE2E, AStopMidRunKeepsVerifiedCopiesForTheNextRun) {
  const auto items = add_many(12, 200000);
  int64_t copied_first = 0;
  {
    // The last file is held back, so the stop always meets the run under way.
    devsim_test::SimulatedPhone phone(dcim.path(), R"({"devices": [{"bandwidth_mb_per_s": 4}],
        "faults": [{"path": "*/IMG_0012.JPG", "op": "read", "stall": true}]})");
    auto ctl = make(items);
    auto done = run_async(ctl);
    ASSERT_TRUE(wait_for_saved(1));
    ctl->stop();
    const core::TransferSummary s = done.get();
    EXPECT_TRUE(s.stopped);
    // Whichever request of a file the stop cut, nothing is reported failed.
    EXPECT_EQ(s.failed, 0);
    EXPECT_TRUE(rec->copy(rec->failed).empty());
    EXPECT_LT(s.copied, 12);
    copied_first = s.copied;
    // Every file on disk is whole and identical to its source. Besides the saved ones, a worker whose
    // file the stop cut after the publish, while its checkpoint row was being written, leaves that copy
    // unrecorded (at most one per worker); the next run keeps it instead of adding a second copy.
    const std::vector<std::string> on_disk = tree(dest.path());
    for (const std::string& relative : on_disk) EXPECT_EQ(read_file(dest / relative), sources.at("/" + relative));
    EXPECT_GE(static_cast<int64_t>(on_disk.size()), s.copied);
    EXPECT_LE(static_cast<int64_t>(on_disk.size()), s.copied + 3);
    EXPECT_FALSE(has_temporary_file(dest.path()));
    expect_saved_files_identical();
    // The run's last line is its outcome; Stop writes its own line after cutting the connections,
    // which may end the run first.
    std::vector<std::string> logs = rec->copy(rec->logs);
    if (logs.back() == "Stopping safely; completed files are preserved.") logs.pop_back();
    EXPECT_EQ(logs.back(), kStopped);
    EXPECT_EQ(rec->count_log("Stopping safely; completed files are preserved."), 1);
  }
  devsim_test::SimulatedPhone phone(dcim.path());
  const core::TransferSummary s = make(items)->run();
  EXPECT_EQ(s, (core::TransferSummary{12 - copied_first, copied_first, 0, false, {}, 12}));
  EXPECT_EQ(tree(dest.path()).size(), 12u);
  expect_saved_files_identical();
}

// A pause holds every worker: once the files in flight have settled, nothing more is saved until resume;
// then the run completes.
TEST_F(ControllerE2E, PauseHoldsTheRunUntilResume) {
  const auto items = add_many(10, 150000);
  // The phone holds back the reads of every file after the first until the pause is in force, so the
  // pause meets the run with the three workers' files in hand and six files waiting, however late it
  // comes.
  devsim_test::SimulatedPhone phone(dcim.path(), R"({"devices": [{"bandwidth_mb_per_s": 4}],
      "faults": [{"path": "*/IMG_000[2-9].JPG", "op": "read", "stall": true},
                 {"path": "*/IMG_0010.JPG", "op": "read", "stall": true}]})");
  TransferOptions o;
  o.num_workers = 3;
  auto ctl = make(items, o);
  auto done = run_async(ctl);
  ASSERT_TRUE(wait_for_saved(1));
  EXPECT_TRUE(phone.wait_until_stalled(o.num_workers));
  ctl->pause();
  phone.release();
  // Files in flight may still finish; wait until the count holds still.
  size_t settled = rec->copy(rec->saved).size();
  for (int quiet = 0; quiet < 10;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t now = rec->copy(rec->saved).size();
    quiet = now == settled ? quiet + 1 : 0;
    settled = now;
  }
  EXPECT_LT(settled, 10u);
  EXPECT_LE(settled, 1u + o.num_workers) << "only the files in hand at the pause may finish";
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(rec->copy(rec->saved).size(), settled);
  EXPECT_TRUE(ctl->is_running());
  ctl->resume();
  EXPECT_EQ(done.get(), (core::TransferSummary{10, 0, 0, false, {}, 10}));
  EXPECT_EQ(rec->count_log("Pausing at the next file chunk…"), 1);
  EXPECT_EQ(rec->count_log("Transfer resumed."), 1);
  expect_saved_files_identical();
  EXPECT_FALSE(has_temporary_file(dest.path()));
}

}  // namespace

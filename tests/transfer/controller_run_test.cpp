// Whole runs of the transfer controller against the in-memory phone: the reports of a clean run, reuse
// of verified copies by a later run, and every fault of planning and of the checkpoint and receipt.
#include <sqlite3.h>
#include <sys/resource.h>

#include <csignal>
#include <set>

#include "controller_test_support.h"

#include "core/errors.h"
#include "store/ledgermoss.h"

using copyloom::TransferController;
using copyloom::TransferOptions;
using fakes::Call;
using fakes::Fault;
using fakes::FaultKind;
using namespace controller_test;

namespace {

constexpr int64_t kGiB = 1073741824;

TransferOptions with_device() {
  TransferOptions o;
  o.device_id = "FAKE-0001";
  return o;
}

TEST_F(ControllerTest, ACleanRunCopiesEveryFileAndReportsEachStep) {
  const auto items = add_files(5);
  auto ctl = make(items);  // no identifier: planning identifies the device first
  const core::TransferSummary s = ctl->run();

  EXPECT_EQ(s, (core::TransferSummary{5, 0, 0, false, {}, 5}));
  EXPECT_EQ(ctl->device_id(), "FAKE-0001");
  for (const auto& item : items) expect_copied(item, dest.path() + item.path);
  EXPECT_EQ(tree(dest.path()).size(), 5u);
  EXPECT_EQ(phone->open_connections(), 0);

  // The log: planning's line, the start line, one line per file, the outcome last.
  const auto logs = rec->copy(rec->logs);
  ASSERT_GE(logs.size(), 8u);
  EXPECT_EQ(logs[0], "Recovery check: 0 verified files can be reused.");
  EXPECT_EQ(logs[1], "Transferring 5 files with 3 workers.");
  EXPECT_EQ(rec->count_log_prefix("Saved: IMG_"), 5);
  EXPECT_EQ(logs.back(), kComplete);

  // Receipt: one synced "complete" row per file with its local path, size and worker number.
  const auto rows = receipt_rows(receipt_path);
  ASSERT_EQ(rows.size(), 5u);
  for (const auto& row : rows) {
    EXPECT_EQ(row[1], dest.path() + row[0]);
    EXPECT_EQ(row[2], "3000");
    EXPECT_EQ(row[3], "complete");
    EXPECT_GE(std::stoi(row[4]), 1);
    EXPECT_LE(std::stoi(row[4]), 3);
    EXPECT_EQ(row[5], "");
  }

  // Progress and statistics: after each file and once at the end.
  const auto progress = rec->copy(rec->progress);
  ASSERT_EQ(progress.size(), 6u);
  EXPECT_DOUBLE_EQ(progress.back(), 100.0);
  const auto stats = rec->copy(rec->stats);
  ASSERT_EQ(stats.size(), 6u);
  EXPECT_EQ(stats.back().files_done, 5);
  EXPECT_EQ(stats.back().files_total, 5);
  EXPECT_EQ(stats.back().bytes_done, 15000);
  EXPECT_EQ(stats.back().bytes_total, 15000);
  EXPECT_GT(stats.back().bytes_per_second, 0);

  // SavedFile values and worker states.
  const auto saved = rec->copy(rec->saved);
  ASSERT_EQ(saved.size(), 5u);
  for (const auto& f : saved) {
    EXPECT_EQ(f.local_path, dest.path() + f.remote_path);
    EXPECT_EQ(f.bytes, 3000);
  }
  int64_t files = 0;
  for (int64_t wid = 1; wid <= ctl->workers_started(); ++wid) {
    const auto st = rec->statuses_of(wid);
    ASSERT_FALSE(st.empty());
    EXPECT_EQ(st.front(), "idle");
    for (size_t i = 1; i < st.size(); i += 2) {
      EXPECT_EQ(st[i], "copying");
      EXPECT_EQ(st[i + 1], "ok");
    }
  }
  for (const auto& [wid, status] : rec->copy(rec->workers)) {
    if (status.status == "ok") {
      EXPECT_TRUE(status.mbps.has_value());
      EXPECT_FALSE(status.active);
      ++files;
    }
    if (status.status == "copying") {
      EXPECT_TRUE(status.active);
    }
  }
  EXPECT_EQ(files, 5);
}

TEST_F(ControllerTest, ASecondRunReusesEveryVerifiedCopyWithoutReadingThePhone) {
  const auto items = add_files(4);
  make(items, with_device())->run();
  const int reads = phone->count(Call::fread);
  const auto first_tree = tree(dest.path());

  const core::TransferSummary s = make(items, with_device())->run();
  EXPECT_EQ(s, (core::TransferSummary{0, 4, 0, false, {}, 4}));
  EXPECT_EQ(phone->count(Call::fread), reads);
  EXPECT_EQ(phone->count(Call::fopen), 4);
  EXPECT_EQ(tree(dest.path()), first_tree);
  EXPECT_EQ(rec->count_log("Recovery check: 4 verified files can be reused."), 1);
  EXPECT_EQ(rec->count_log_prefix("Verified existing copy: IMG_"), 4);
  EXPECT_EQ(rec->copy(rec->logs).back(), kComplete);
  for (const auto& [wid, status] : rec->copy(rec->workers)) {
    if (status.status == "skipped") {
      EXPECT_FALSE(status.mbps.has_value());
    }
    EXPECT_NE(status.status, "ok");
  }
  for (const auto& row : receipt_rows(receipt_path)) {
    EXPECT_EQ(row[1], dest.path() + row[0]);
    EXPECT_EQ(row[3], "complete");
  }
  EXPECT_EQ(rec->copy(rec->stats).back().bytes_done, 4 * 3000);
}

TEST_F(ControllerTest, AnOutputChangedOnDiskIsCopiedAnewUnderTheNextFreeName) {
  const auto items = add_files(3);
  make(items, with_device())->run();
  const std::string changed = dest.path() + items[1].path;
  std::string bytes = read_file(changed);
  bytes[10] ^= 0x5a;  // same size, other content
  write_file(changed, bytes);
  const int reads = phone->count(Call::fopen);

  const core::TransferSummary s = make(items, with_device())->run();
  EXPECT_EQ(s.copied, 1);
  EXPECT_EQ(s.skipped, 2);
  EXPECT_EQ(phone->count(Call::fopen), reads + 1);
  EXPECT_EQ(phone->count(Call::fopen, items[1].path), 2);
  const std::string renewed = dest / "DCIM/100APPLE/IMG_0002 (1).JPG";
  expect_copied(items[1], renewed);
  EXPECT_EQ(read_file(changed), bytes);  // the changed file is never replaced

  // The checkpoint now points at the new copy: a third run reuses all three.
  EXPECT_EQ(make(items, with_device())->run().skipped, 3);
  EXPECT_EQ(rec->copy(rec->saved)[0].local_path.empty(), false);
  for (const auto& f : rec->copy(rec->saved)) {
    if (f.remote_path == items[1].path) {
      EXPECT_EQ(f.local_path, renewed);
    }
  }
}

TEST_F(ControllerTest, OtherOptionsOrAChangedDeviceFileAreNeverReused) {
  const auto items = add_files(2);
  make(items, with_device())->run();

  TransferOptions flat = with_device();
  flat.flatten = true;
  EXPECT_EQ(make(items, flat)->run().copied, 2);  // another variant
  EXPECT_TRUE(fs::exists(dest / "IMG_0001.JPG"));

  phone->set_stat_field(items[0].path, "st_mtime", core::Value(int64_t{1800000000000000000}));
  const core::TransferSummary s = make(items, with_device())->run();
  EXPECT_EQ(s.copied, 1);
  EXPECT_EQ(s.skipped, 1);
  // Read again, but its bytes equal the earlier copy, which is kept rather than duplicated.
  EXPECT_EQ(tree(dest.path()), (std::vector<std::string>{"DCIM/100APPLE/IMG_0001.JPG", "DCIM/100APPLE/IMG_0002.JPG",
                                                         "IMG_0001.JPG", "IMG_0002.JPG"}));
}

TEST_F(ControllerTest, FilesWithoutRevisionAreCopiedEveryRunWithOneWarning) {
  std::vector<core::MediaEntry> items;
  for (const char* name : {"/DCIM/100APPLE/A.JPG", "/DCIM/100APPLE/B.JPG"}) {
    phone->add_file(name, "abc", std::nullopt);
    items.push_back({name, 3});
  }
  const std::string warning =
      "The phone did not provide file revision timestamps; these files will be copied again on a future run for "
      "safety.";
  EXPECT_EQ(make(items, with_device())->run().copied, 2);
  EXPECT_EQ(rec->count_log(warning), 1);
  EXPECT_EQ(make(items, with_device())->run().copied, 2);
  EXPECT_EQ(rec->count_log(warning), 1);
  EXPECT_EQ(tree(dest.path()), (std::vector<std::string>{"DCIM/100APPLE/A.JPG", "DCIM/100APPLE/B.JPG"}));
}

// A run that ended between publishing a copy and recording it (killed, crashed) left an unrecorded copy
// under the file's name. The next run reads the file again and keeps that copy when it is identical,
// so no numbered duplicate appears; a different file of the same size at the name is left alone and
// the copy takes the next free name.
TEST_F(ControllerTest, AnUnrecordedIdenticalCopyIsKeptInsteadOfDuplicated) {
  const auto items = add_files(2);
  write_file(dest.path() + items[0].path, phone->file_bytes(items[0].path));
  std::string other = phone->file_bytes(items[1].path);
  other[5] ^= 1;
  write_file(dest.path() + items[1].path, other);

  const core::TransferSummary s = make(items, with_device())->run();
  EXPECT_EQ(s, (core::TransferSummary{2, 0, 0, false, {}, 2}));
  EXPECT_EQ(phone->count(Call::fopen), 2);
  EXPECT_EQ(tree(dest.path()), (std::vector<std::string>{"DCIM/100APPLE/IMG_0001.JPG", "DCIM/100APPLE/IMG_0002 (1).JPG",
                                                         "DCIM/100APPLE/IMG_0002.JPG"}));
  EXPECT_EQ(read_file(dest.path() + items[1].path), other);
  expect_copied(items[1], dest / "DCIM/100APPLE/IMG_0002 (1).JPG");
  for (const auto& saved : rec->copy(rec->saved)) {
    if (saved.remote_path == items[0].path) {
      EXPECT_EQ(saved.local_path, dest.path() + items[0].path);
    }
  }
  EXPECT_EQ(receipt_rows(receipt_path).size(), 2u);
  // Both are recorded now: the next run reuses them.
  EXPECT_EQ(make(items, with_device())->run().skipped, 2);
}

TEST_F(ControllerTest, TwoIdenticalFilesNeverShareOneUnrecordedCopy) {
  // Two device files with the same bytes land on the same name when flattened. A killed run left one
  // unrecorded copy of those bytes: only one of the two may take it, the other gets a copy of its own.
  const std::string bytes(4000, 'q');
  phone->add_file("/DCIM/100APPLE/IMG_0001.JPG", bytes);
  phone->add_file("/DCIM/101APPLE/IMG_0001.JPG", bytes);
  const std::vector<core::MediaEntry> items{{"/DCIM/100APPLE/IMG_0001.JPG", 4000}, {"/DCIM/101APPLE/IMG_0001.JPG", 4000}};
  write_file(dest.path() + "/IMG_0001.JPG", bytes);
  copyloom::TransferOptions o = with_device();
  o.flatten = true;
  o.num_workers = 2;
  EXPECT_EQ(make(items, o)->run(), (core::TransferSummary{2, 0, 0, false, {}, 2}));
  // Which numbered name the second copy gets depends on which worker comes first.
  const std::vector<std::string> files = tree(dest.path());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1], "IMG_0001.JPG");
  std::set<std::string> locals;
  for (const auto& saved : rec->copy(rec->saved)) locals.insert(saved.local_path);
  EXPECT_EQ(locals, (std::set<std::string>{dest.path() + "/" + files[0], dest.path() + "/" + files[1]}));
  for (const auto& f : files) EXPECT_EQ(read_file(dest.path() + "/" + f), bytes);
}

TEST_F(ControllerTest, TwoCollidingNamesOfTheLongestLengthAreBothCopied) {
  // Flattened, two device files of 255-byte names land on one local name; the numbered name of the
  // second is shortened (whole code points) so that it fits, on this run and on the next.
  std::string stem = "BB";
  for (int i = 0; i < 83; ++i) stem += "\xe6\x97\xa5";
  ASSERT_EQ(stem.size(), 251u);
  const std::vector<core::MediaEntry> items{add_file(stem + ".JPG", 3000, "100APPLE"),
                                            add_file(stem + ".JPG", 3001, "101APPLE")};
  copyloom::TransferOptions o = with_device();
  o.flatten = true;
  EXPECT_EQ(make(items, o)->run(), (core::TransferSummary{2, 0, 0, false, {}, 2}));
  const std::string numbered = stem.substr(0, 245) + " (1).JPG";
  EXPECT_EQ(tree(dest.path()), (std::vector<std::string>{numbered, stem + ".JPG"}));
  std::set<std::string> copied;
  for (const auto& saved : rec->copy(rec->saved)) copied.insert(read_file(saved.local_path));
  EXPECT_EQ(copied, (std::set<std::string>{phone->file_bytes(items[0].path), phone->file_bytes(items[1].path)}));
  EXPECT_EQ(make(items, o)->run().skipped, 2);
}

TEST_F(ControllerTest, ARunWithoutFilesStillPlansAndClosesTheCheckpoint) {
  auto ctl = make({});
  const core::TransferSummary s = ctl->run();
  EXPECT_EQ(s, (core::TransferSummary{0, 0, 0, false, {}, 0}));
  EXPECT_TRUE(phone->calls().empty());
  EXPECT_TRUE(fs::exists(dest / ".tessalune/checkpoint.sqlite3"));
  EXPECT_EQ(rec->copy(rec->logs),
            (std::vector<std::string>{"Recovery check: 0 verified files can be reused.",
                                      "Transferring 0 files with 3 workers.", kComplete}));
  EXPECT_EQ(ctl->workers_started(), 0);
  EXPECT_EQ(rec->copy(rec->progress), std::vector<double>{0.0});
  EXPECT_TRUE(tree(dest.path()).empty());  // the probe is gone
  // The destination lock was released: another run can take it at once.
  ledgermoss::TransferJournal other(dest.path(), std::string("x"));
  EXPECT_NO_THROW(other.open());
}

TEST_F(ControllerTest, TwoFilesWithEightWorkersStartTwo) {
  TransferOptions o = with_device();
  o.num_workers = 8;
  auto ctl = make(add_files(2), o);
  EXPECT_EQ(ctl->run().copied, 2);
  EXPECT_EQ(ctl->workers_started(), 2);
  EXPECT_EQ(rec->count_log("Transferring 2 files with 8 workers."), 1);
}

// Planning failures: no file is copied, each one is reported failed with the one fatal message.
TEST_F(ControllerTest, AnUnsafeDevicePathFailsPlanningForEveryFile) {
  std::vector<core::MediaEntry> items;
  for (int i = 0; i < 499; ++i) items.push_back({"/DCIM/100APPLE/F" + std::to_string(i) + ".JPG", 10});
  items.push_back({"/private/var/x.JPG", 10});
  auto ctl = make(items, with_device());
  const core::TransferSummary s = ctl->run();
  const std::string message = "Unsafe or unexpected media path: /private/var/x.JPG";
  EXPECT_EQ(s, (core::TransferSummary{0, 0, 500, false, {message}, 500}));
  EXPECT_EQ(ctl->failed_items(), items);
  const auto failed = rec->copy(rec->failed);
  ASSERT_EQ(failed.size(), 500u);
  for (size_t i = 0; i < failed.size(); ++i) {
    EXPECT_EQ(failed[i].first, items[i].path);
    EXPECT_EQ(failed[i].second, message);
  }
  EXPECT_EQ(rec->count_log("Transfer needs attention: " + message), 1);
  EXPECT_EQ(rec->copy(rec->logs).back(), kIssues);
  // No file was taken up, so the run got through none of them, failures to report as they are.
  EXPECT_EQ(rec->copy(rec->progress), (std::vector<double>{0.0}));
  EXPECT_EQ(phone->count(Call::connect), 0);
  EXPECT_TRUE(receipt_rows(receipt_path).empty());
  EXPECT_TRUE(tree(dest.path()).empty());
}

TEST_F(ControllerTest, ADeviceErrorInTheRecoveryCheckFailsTheRun) {
  const auto items = add_files(3);
  make(items, with_device())->run();
  phone->add_fault({.call = Call::stat, .path = items[1].path, .kind = FaultKind::throw_device_error,
                    .text = "Reading files failed (-8). Unlock your iPhone, tap Trust, and check the USB connection."});
  const core::TransferSummary s = make(items, with_device())->run();
  EXPECT_EQ(s, (core::TransferSummary{
                   0, 0, 3, false,
                   {"Reading files failed (-8). Unlock your iPhone, tap Trust, and check the USB connection."}, 3}));
  EXPECT_TRUE(phone->wait_until_all_closed());
  EXPECT_EQ(rec->count_log_prefix("Transferring "), 0);
}

TEST_F(ControllerTest, FreeSpaceIsCheckedAgainstWhatStillHasToBeCopied) {
  struct Case {
    int64_t size;
    uint64_t free;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {3 * kGiB, static_cast<uint64_t>(kGiB),
       "The destination needs 3.00 GB for the remaining original files, but only 1.00 GB is free. Choose another "
       "folder or free up space."},
      {3000, 2999,
       "The destination needs 0.00 GB for the remaining original files, but only 0.00 GB is free. Choose another "
       "folder or free up space."},
      {3000, 3000, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "SPACE_" + std::to_string(++n) + ".MOV";
    phone->add_sized_file("/DCIM/100APPLE/" + name, c.size);
    auto ctl = make({{"/DCIM/100APPLE/" + name, c.size}}, with_device());
    ctl->set_free_space_query_for_testing([&c](const std::string& folder) {
      EXPECT_FALSE(folder.empty());
      return c.free;
    });
    const core::TransferSummary s = ctl->run();
    if (c.error.empty()) {
      EXPECT_EQ(s.copied, 1);
      EXPECT_TRUE(s.errors.empty());
    } else {
      EXPECT_EQ(s.errors, std::vector<std::string>{c.error});
      EXPECT_EQ(s.failed, 1);
      EXPECT_EQ(phone->count(Call::fopen, "/DCIM/100APPLE/" + name), 0);
    }
  }
  // Everything reusable: nothing is required, so even a full volume passes.
  auto again = make({{"/DCIM/100APPLE/SPACE_3.MOV", 3000}}, with_device());
  again->set_free_space_query_for_testing([](const std::string&) { return uint64_t{0}; });
  EXPECT_EQ(again->run().skipped, 1);
}

TEST_F(ControllerTest, ADestinationThatCannotBeCreatedFailsTheRun) {
  write_file(dest / "file", "x");
  const auto items = add_files(2);
  auto ctl = TransferController::create(device(), items, dest / "file/sub", {}, with_device());
  const core::TransferSummary s = ctl->run();
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0].rfind("Cannot create the folder " + dest / "file/sub" + ": ", 0), 0u) << s.errors[0];
  EXPECT_EQ(s.failed, 2);
  EXPECT_EQ(phone->count(Call::connect), 0);
}

TEST_F(ControllerTest, AWriteProbeThatFailsIsReportedAndRemoved) {
  make({})->run();  // the checkpoint exists now, so opening it writes nothing
  const int code = run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const core::TransferSummary s = TransferController::create(device(), {}, dest.path(), {}, {})->run();
    if (s.errors.size() != 1) return 1;
    if (s.errors[0].rfind("Cannot write to the destination " + dest.path() + ": File too large", 0) != 0) return 2;
    return tree(dest.path()).empty() ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
}

// Killed runs leave their temporaries behind. The next run removes those in the folders it writes to,
// and leaves alone a temporary that a live writer of another process holds and a link named like one.
TEST_F(ControllerTest, TemporariesOfKilledRunsAreRemovedByTheNextRun) {
  std::vector<core::MediaEntry> items = add_files(2);
  items.push_back(add_file("IMG_0100.MOV", 3000, "101APPLE"));
  fs::create_directories(dest / "DCIM/100APPLE");
  fs::create_directories(dest / "DCIM/101APPLE");
  pipeline_test::abandoned_temporary(dest.path(), "write-check-");
  pipeline_test::abandoned_temporary(dest / "DCIM/100APPLE");
  pipeline_test::abandoned_temporary(dest / "DCIM/101APPLE", "unpublished-");
  std::unique_ptr<pipeline_test::LiveChild> writer;
  const std::string live = pipeline_test::temporary_of_child(dest / "DCIM/100APPLE", "", writer);
  TempDir outside;
  write_file(outside / "victim", "elsewhere");
  const std::string link = dest / ("DCIM/101APPLE/" + fs::path(copyloom::temporary_name()).filename().string());
  fs::create_symlink(outside / "victim", link);

  EXPECT_EQ(make(items, with_device())->run(), (core::TransferSummary{3, 0, 0, false, {}, 3}));
  EXPECT_EQ(rec->count_log("Removed 3 temporary files left by interrupted runs."), 1);
  const std::vector<std::string> copies{"DCIM/100APPLE/IMG_0001.JPG", "DCIM/100APPLE/IMG_0002.JPG",
                                        "DCIM/101APPLE/IMG_0100.MOV"};
  std::vector<std::string> expected = copies;
  expected.push_back(fs::relative(live, dest.path()).string());
  expected.push_back(fs::relative(link, dest.path()).string());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tree(dest.path()), expected);
  EXPECT_EQ(read_file(outside / "victim"), "elsewhere");

  // Once its writer is gone, the next run removes that one too.
  writer->kill();
  EXPECT_EQ(make(items, with_device())->run().skipped, 3);
  EXPECT_EQ(rec->count_log("Removed 1 temporary file left by an interrupted run."), 1);
  expected = copies;
  expected.push_back(fs::relative(link, dest.path()).string());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tree(dest.path()), expected);
}

TEST_F(ControllerTest, TwoRunsOnOneDestinationAtOnceTheSecondFails) {
  const auto items = add_files(2);
  phone->add_fault({.call = Call::fread, .path = items[0].path, .kind = FaultKind::block_until_released, .times = 1});
  TransferOptions one = with_device();
  one.num_workers = 1;
  auto first = make(items, one);
  auto pending = run_async(first);
  ASSERT_TRUE(phone->wait_until_blocked());

  auto second = make(items, with_device());
  const core::TransferSummary s = second->run();
  EXPECT_EQ(s.errors,
            std::vector<std::string>{"Another transfer is using this destination. Finish or stop it before trying again."});
  EXPECT_EQ(s.failed, 2);

  phone->release();
  EXPECT_EQ(pending.get(), (core::TransferSummary{2, 0, 0, false, {}, 2}));
}

TEST_F(ControllerTest, ACheckpointThatCannotBeWrittenStopsTheRun) {
  make({})->run();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dest / ".tessalune/checkpoint.sqlite3").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON completed BEGIN SELECT RAISE(ABORT, 'disk refused'); "
                           "END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  const auto items = add_files(4);
  TransferOptions one = with_device();
  one.num_workers = 1;
  auto ctl = make(items, one);
  const core::TransferSummary s = ctl->run();

  ASSERT_EQ(s.errors.size(), 1u);
  const std::string& message = s.errors[0];
  EXPECT_EQ(message.rfind("Cannot save the transfer checkpoint: ", 0), 0u) << message;
  EXPECT_NE(message.find("disk refused"), std::string::npos);
  EXPECT_EQ(s.copied, 0);
  EXPECT_EQ(ctl->failed_items(), items);  // the file that hit it, then the queue, in order
  EXPECT_EQ(rec->copy(rec->failed).front(), std::make_pair(items[0].path, message));
  EXPECT_EQ(rec->count_log("Could not finish IMG_0001.JPG: " + message), 1);
  EXPECT_TRUE(receipt_rows(receipt_path).empty());  // no row for a checkpoint failure
  expect_copied(items[0], dest.path() + items[0].path);  // the copy stays
  EXPECT_EQ(rec->copy(rec->logs).back(), kIssues);
  EXPECT_EQ(phone->open_connections(), 0);
}

TEST_F(ControllerTest, AReceiptThatCannotBeWrittenStopsTheRunAndTheCopyIsReusedLater) {
  const auto items = add_files(3);
  TransferOptions one = with_device();
  one.num_workers = 1;
  auto ctl = make(items, one);
  receipt->close();
  const core::TransferSummary s = ctl->run();

  const std::string message = "The transfer receipt could not be saved: Cannot write the transfer receipt at " +
                              receipt_path +
                              ": the receipt is already closed. Copied files are preserved; check free space and "
                              "folder permissions.";
  EXPECT_EQ(s.errors, std::vector<std::string>{message});
  EXPECT_EQ(s.copied, 0);
  EXPECT_EQ(s.failed, 3);
  EXPECT_EQ(rec->count_log("Transfer needs attention: " + message), 1);

  // The checkpoint row of the first file was written before its receipt row failed, and so was the row
  // of a file whose bytes were all read when the run stopped: the next run reuses those copies and
  // copies the rest, each under its own name.
  const core::TransferSummary next = make(items, with_device())->run();
  EXPECT_GE(next.skipped, 1);
  EXPECT_EQ(next.skipped + next.copied, 3);
  EXPECT_EQ(tree(dest.path() + "/DCIM/100APPLE").size(), 3u);
}

TEST_F(ControllerTest, ACheckpointThatCannotBeClosedIsTheRunsIssue) {
  const auto items = add_files(2);
  auto ctl = make(items, with_device());
  ctl->set_checkpoint_close_fault_for_testing([] { throw core::OsError("lock release refused"); });
  const core::TransferSummary s = ctl->run();
  EXPECT_EQ(s, (core::TransferSummary{2, 0, 0, false, {"Could not finish the transfer checkpoint: lock release refused"}, 2}));
  EXPECT_EQ(rec->copy(rec->logs).back(), kIssues);
}

}  // namespace

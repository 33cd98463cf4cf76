// The transfer controller's construction and its control operations outside and before a run.
#include "controller_test_support.h"

#include "core/errors.h"
#include "store/ledgermoss.h"

using copyloom::TransferController;
using copyloom::TransferOptions;
using namespace controller_test;

namespace {

// A repeat is dropped only when both path and size match an earlier entry. Of the four entries the
// second goes, while the last stays because its size is 12 and not 10, so the total is 3 although
// only two paths are named.
TEST_F(ControllerTest, ItemsKeepFirstOrderAndDropExactRepeatsOnly) {
  auto ctl = make({{"/DCIM/a.jpg", 10}, {"/DCIM/a.jpg", 10}, {"/DCIM/b.jpg", 5}, {"/DCIM/a.jpg", 12}});
  const std::vector<core::MediaEntry> expected = {{"/DCIM/a.jpg", 10}, {"/DCIM/b.jpg", 5}, {"/DCIM/a.jpg", 12}};
  EXPECT_EQ(ctl->items(), expected);
  EXPECT_EQ(ctl->total(), 3);
  EXPECT_EQ(ctl->summary().total, 3);
}

TEST_F(ControllerTest, ConstructionRefusesNegativeSizes) {
  // The first list puts the negative size after a valid entry, so checking just the front of the
  // list would not pass.
  const std::vector<std::vector<core::MediaEntry>> cases = {
      {{"/DCIM/a.jpg", 1}, {"/DCIM/b.jpg", -1}},
      {{"/DCIM/a.jpg", -1}},
  };
  for (const auto& items : cases) {
    for (const auto type : {core::ConnectionType::usb, core::ConnectionType::network}) {
      TransferOptions options;
      options.connection_type = type;
      try {
        TransferController::create(device(), items, dest.path(), {}, options);
        // ADD_FAILURE records the miss without leaving the test, so the remaining combinations of
        // list and connection type still run.
        ADD_FAILURE() << "no error for " << items.size() << " items";
      } catch (const core::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "Scanned file sizes cannot be negative.");
      }
    }
  }
}

TEST_F(ControllerTest, WorkerCountIsClampedAndVariantFollowsOptions) {
  struct Case {
    int workers;
    bool flatten, convert, del, keep;
    int expected_workers;
    std::string variant;
  };
  // Worker counts are held to 1 through 8: 0 and -4 become 1, and 20 becomes 8. The variant's keep
  // is 0 only when deletion is asked for and keeping is not. The last row asks for both, and
  // keeping wins.
  const std::vector<Case> cases = {
      {3, false, false, false, false, 3, "layout=0;jpeg=0;keep=1"},
      {0, true, true, false, false, 1, "layout=1;jpeg=1;keep=1"},
      {20, false, false, true, false, 8, "layout=0;jpeg=0;keep=0"},
      {-4, false, true, true, true, 1, "layout=0;jpeg=1;keep=1"},
  };
  for (const auto& c : cases) {
    TransferOptions o;
    o.num_workers = c.workers;
    o.flatten = c.flatten;
    o.convert_heic = c.convert;
    o.delete_heic_after_convert = c.del;
    o.keep_heic_original = c.keep;
    // No files and no run are needed, since these values are settled at construction.
    auto ctl = TransferController::create(device(), {}, dest.path(), {}, o);
    EXPECT_EQ(ctl->num_workers(), c.expected_workers);
    EXPECT_EQ(ctl->variant(), c.variant);
    EXPECT_EQ(ctl->delete_original(), c.del && !c.keep);
  }
}

TEST_F(ControllerTest, DestinationIsMadeAbsoluteAndCanonical) {
  fs::create_directories(dest / "real");
  fs::create_directory_symlink(dest / "real", dest / "link");
  // The folder sub does not exist yet, so resolving the path must accept a missing last part, and
  // it also drops the trailing slash.
  auto ctl = TransferController::create(device(), {}, dest / "link/../link/sub/", {}, {});
  EXPECT_EQ(ctl->dest_root(), dest / "real/sub");
  // A link to a folder that does not exist yet is followed, as the checkpoint follows it: the run
  // creates, fills and records one folder.
  fs::create_directory_symlink(dest / "absent", dest / "ahead");
  EXPECT_EQ(TransferController::create(device(), {}, dest / "ahead/sub", {}, {})->dest_root(), dest / "absent/sub");
  EXPECT_EQ(ledgermoss::TransferJournal(dest / "ahead/sub", std::nullopt).dest_root(), dest / "absent/sub");
  TransferOptions o;
  // An empty device id counts as none given.
  o.device_id = "";
  EXPECT_EQ(TransferController::create(device(), {}, dest.path(), {}, o)->device_id(), std::nullopt);
}

TEST_F(ControllerTest, SummaryOfAControllerThatNeverRanAndIsACopy) {
  auto ctl = make({{"/DCIM/a.jpg", 1}, {"/DCIM/b.jpg", 2}});
  core::TransferSummary s = ctl->summary();
  // The values are copied, skipped, failed, stopped, errors and total. The total is known before a
  // run, while the counts start at zero.
  EXPECT_EQ(s, (core::TransferSummary{0, 0, 0, false, {}, 2}));
  // If the summary shared its error list with the controller, this entry would show up in the next
  // summary.
  s.errors.push_back("changed");
  EXPECT_TRUE(ctl->summary().errors.empty());
  EXPECT_TRUE(ctl->failed_items().empty());
  // A stop shows in the summary at once, without a run to notice it.
  ctl->stop();
  EXPECT_TRUE(ctl->summary().stopped);
}

TEST_F(ControllerTest, PauseResumeAndStopLogTheirLinesAndStopClearsThePause) {
  auto ctl = make({});
  ctl->pause();
  ctl->resume();
  ctl->pause();
  ctl->stop();
  // A second stop is harmless but not silent: it logs its line again. No resume line appears
  // between, although the stop ends the pause.
  ctl->stop();
  EXPECT_EQ(rec->copy(rec->logs), (std::vector<std::string>{"Pausing at the next file chunk…", "Transfer resumed.",
                                                            "Pausing at the next file chunk…",
                                                            "Stopping safely; completed files are preserved.",
                                                            "Stopping safely; completed files are preserved."}));
  // The pause no longer holds anything: a stopped run returns at once.
  EXPECT_EQ(ctl->run().stopped, true);
}

TEST_F(ControllerTest, AStopBeforeRunSkipsPlanningAndReportsNothingFailed) {
  const auto items = add_files(3);
  auto ctl = make(items);
  // The stop is remembered, and run does not reset it.
  ctl->stop();
  const core::TransferSummary s = ctl->run();
  // The three files count as neither copied, skipped nor failed, so the counts need not add up to
  // the total after a stop.
  EXPECT_EQ(s, (core::TransferSummary{0, 0, 0, true, {}, 3}));
  EXPECT_TRUE(phone->calls().empty());
  // Planning creates this checkpoint folder, so its absence shows that the stop was seen before
  // planning opened anything.
  EXPECT_FALSE(fs::exists(dest / ".tessalune"));
  EXPECT_EQ(rec->count_log_prefix("Transferring "), 0);
  EXPECT_EQ(rec->copy(rec->logs).back(), kStopped);
  EXPECT_TRUE(rec->copy(rec->failed).empty());
}

TEST_F(ControllerTest, ACallbackThatThrowsNeverEndsTheRun) {
  const auto items = add_files(2);
  copyloom::TransferCallbacks cb;
  // The generic lambda takes whatever arguments it is given, so one object fits all six callback
  // signatures.
  auto thrower = [](auto&&...) { throw std::runtime_error("callback broke"); };
  cb.progress_callback = thrower;
  cb.log_callback = thrower;
  cb.stats_callback = thrower;
  cb.worker_callback = thrower;
  cb.success_callback = thrower;
  cb.failed_callback = thrower;
  TransferOptions o;
  o.device_id = "FAKE-0001";
  const core::TransferSummary s = TransferController::create(device(), items, dest.path(), cb, o)->run();
  EXPECT_EQ(s, (core::TransferSummary{2, 0, 0, false, {}, 2}));
}

TEST_F(ControllerTest, RunTwiceIsRefusedAndLeavesTheFirstSummary) {
  auto ctl = make({});
  // Even a run with no files uses up the controller's single run.
  const core::TransferSummary first = ctl->run();
  try {
    ctl->run();
    ADD_FAILURE() << "second run accepted";
  } catch (const core::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "A transfer controller can only run once. Create a new run to retry files.");
  }
  // The refusal must come before any state is reset, or the first result would be lost.
  EXPECT_EQ(ctl->summary(), first);
  // After the run has ended, scaling starts no thread, and with no failures there is nothing to
  // requeue.
  ctl->scale_workers(5);
  EXPECT_EQ(ctl->workers_started(), 0);
  EXPECT_EQ(ctl->retry_failed(), 0);
}

TEST_F(ControllerTest, ScaleBeforeTheRunOnlyChangesTheCount) {
  const auto items = add_files(8);
  auto ctl = make(items);
  ctl->scale_workers(5);
  EXPECT_EQ(ctl->workers_started(), 0);
  EXPECT_EQ(ctl->num_workers(), 5);
  // The limits from construction apply here too: 0 gives 1 and 12 gives 8.
  ctl->scale_workers(0);
  EXPECT_EQ(ctl->num_workers(), 1);
  ctl->scale_workers(12);
  EXPECT_EQ(ctl->num_workers(), 8);
  // The last value set before the run decides how many workers start, and the log line reports
  // that same number.
  ctl->scale_workers(5);
  ctl->run();
  EXPECT_EQ(ctl->workers_started(), 5);
  EXPECT_EQ(rec->count_log("Transferring 8 files with 5 workers."), 1);
}

}  // namespace

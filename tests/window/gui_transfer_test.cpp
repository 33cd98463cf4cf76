// The transfer side's Tk-free pieces: the settings snapshot, the coordinator with a fake engine and a
// real receipt, the outcome decision, the failed-row limit, the open checks and the system opener.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/errors.h"
#include "error_text.h"
#include "fake_transfer_engine.h"
#include "folder_syncs.h"
#include "scratch.h"
#include "window/help_texts.h"
#include "window/open_path.h"
#include "window/transfer_coordinator.h"
#include "window/transfer_outcome.h"
#include "window/transfer_settings.h"

namespace {

using namespace gui;
using test_support::error_of;
using test_support::ScratchDir;
using test_support::FakeEngine;
using test_support::FakeRun;

// ---- Settings ----------------------------------------------------------------------------------------

TEST(TransferSettings, AbsolutePathsFollowEachSystemsRules) {
  // Each row names the rules that judge its text, because the same text can change sides:
  // C:\Photos is absolute under the Windows rules and relative under the POSIX ones.
  struct Case {
    const char* text;
    PathRules rules;
    bool absolute;
  };
  // On Windows a share needs a folder below it: \\server\share\Photos passes, \\server\share alone
  // does not. C:Photos depends on the drive's current folder and \Photos on the current drive, so
  // neither counts as absolute. The tilde is not expanded, so ~/Pictures is relative too.
  const Case cases[] = {
      {"C:\\Photos", PathRules::windows, true},      {"C:/Photos", PathRules::windows, true},
      {"\\\\server\\share\\Photos", PathRules::windows, true}, {"\\\\server\\share", PathRules::windows, false},
      {"C:Photos", PathRules::windows, false},       {"\\Photos", PathRules::windows, false},
      {"Photos", PathRules::windows, false},         {"/home/you", PathRules::windows, false},
      {"/home/you/Pictures", PathRules::posix, true}, {"home/you", PathRules::posix, false},
      {"C:\\Photos", PathRules::posix, false},       {"~/Pictures", PathRules::posix, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_absolute_destination(c.text, c.rules), c.absolute);
  }
}

// Rows with several faults at once fix the order of the checks: destination first, then
// connections, then the device. "Photos" with 9 connections and an unknown device must complain
// about the destination, and "/p" with 0 connections and the same device about the connections.
TEST(TransferSettings, TheFirstUnusableOptionGivesItsSentence) {
  core::DeviceInfo known;
  known.UDID = "00008030-001";
  core::DeviceInfo unknown;
  unknown.UDID = "";
  struct Case {
    const char* dest;
    const char* workers;
    core::DeviceInfo device;
    PathRules rules;
    const char* message;
  };
  // The connection rows separate text that is no number from a number out of range. "-3" parses
  // and fails the range of 1 to 8, while "+-3" does not parse. Twenty nines exceed 64 bits, so
  // they are reported as no whole number rather than as out of range.
  const Case cases[] = {
      {"   ", "3", unknown, PathRules::posix, "Choose a folder to save your files."},
      {"Photos", "9", unknown, PathRules::posix, "Choose an absolute destination, such as /home/you/Pictures."},
      {"C:Photos", "3", known, PathRules::windows, "Choose an absolute destination, such as C:\\Users\\you\\Pictures."},
      {"/p", "0", unknown, PathRules::posix, "Choose between 1 and 8 connections."},
      {"/p", "9", known, PathRules::posix, "Choose between 1 and 8 connections."},
      {"/p", "three", known, PathRules::posix, "Connections must be a whole number, not \"three\"."},
      {"/p", "-3", known, PathRules::posix, "Choose between 1 and 8 connections."},
      {"/p", "+-3", known, PathRules::posix, "Connections must be a whole number, not \"+-3\"."},
      {"/p", "99999999999999999999", known, PathRules::posix,
       "Connections must be a whole number, not \"99999999999999999999\"."},
      {"/p", "8", unknown, PathRules::posix, "Scan your device again so we can identify it safely."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SettingsInputs in{c.dest, c.workers, false, false, false, c.device};
    // Only the message matters here, so the snapshot's result is dropped. The sentences are
    // compared whole, so any change of wording in settings_snapshot has to be made in this table
    // too.
    EXPECT_EQ(error_of<core::ValueError>([&] { settings_snapshot(in, c.rules); }), c.message);
  }
}

TEST(TransferSettings, SnapshotKeepsTheTrimmedTextAndFallsBackForTheDevice) {
  core::DeviceInfo device;
  device.UDID = "";
  device.UniqueDeviceID = "abc-123";
  device.ConnectionType = "";
  SettingsInputs in{"  C:\\Photos\\  ", "8", true, false, true, device};
  core::TransferSettings s = settings_snapshot(in, PathRules::windows);
  EXPECT_EQ(s.dest_root, "C:\\Photos\\");
  EXPECT_EQ(s.num_workers, 8);
  EXPECT_TRUE(s.flatten);
  EXPECT_FALSE(s.convert_heic);
  EXPECT_TRUE(s.keep_heic_original);
  // An empty UDID is passed over for UniqueDeviceID. The device check therefore refuses a device
  // only when this fallback gives nothing either.
  EXPECT_EQ(s.device_id, "abc-123");
  // An empty connection type is read as USB, so the settings still carry a usable word.
  EXPECT_EQ(s.connection_type, "USB");
  EXPECT_TRUE(s.report);
}

TEST(HelpTexts, TheLinuxWordingNamesThisSystemsServiceAndTheWindowsOneKeepsItsWords) {
  EXPECT_NE(connection_help_text(true).find("3. Make sure Apple Devices or iTunes is installed and can see your device."),
            std::string::npos);
  const std::string linux_help = connection_help_text(false);
  EXPECT_NE(linux_help.find("usbmuxd"), std::string::npos);
  // Both Linux texts are searched for words that belong to the Windows wording. The search is
  // case-sensitive and also matches inside longer words, so a capitalised "PC" anywhere in a text
  // fails the test.
  for (const std::string& text : {linux_help, library_help_text(false)}) {
    EXPECT_EQ(text.find("iTunes"), std::string::npos);
    EXPECT_EQ(text.find("PC"), std::string::npos);
    EXPECT_EQ(text.find("for Windows"), std::string::npos);
    // back() needs a text that is not empty. A closing newline is refused.
    EXPECT_NE(text.back(), '\n');
  }
}

// ---- Coordinator ---------------------------------------------------------------------------------------

struct Recorded {
  // Guards events while the sink is being called. of() and done() read the list without taking it,
  // so they are meant for after run_coordinator has returned.
  std::mutex mutex;
  std::vector<WindowEvent> events;
  // Both functions hold a pointer to this object, so it must outlive every use of the sink and
  // must not be moved meanwhile.
  CoordinatorSink sink() {
    CoordinatorSink s;
    s.post = [this](WindowEvent e) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(std::move(e));
    };
    // Log lines come through their own function but are stored as event::Log in the same list, so
    // the tests read them the same way as posted events.
    s.log = [this](const std::string& m, gui::ActivityTag tag) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(event::Log{m, tag});
    };
    return s;
  }
  // Copies out the events of one type in the order they arrived and leaves the recording as it
  // was, so it can be asked again for the same type.
  template <class T>
  std::vector<T> of() {
    std::vector<T> out;
    for (const WindowEvent& e : events)
      if (const T* t = std::get_if<T>(&e)) out.push_back(*t);
    return out;
  }
  // Also checks that the run ended with exactly one TransferDone. With none recorded, the check
  // fails and a default event is returned, because back() on an empty vector is undefined.
  event::TransferDone done() {
    auto all = of<event::TransferDone>();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? event::TransferDone{} : all.back();
  }
};

// The report flag decides whether the coordinator makes a receipt. The other values are fixed,
// since the tests differ only in destination and report.
core::TransferSettings settings_for(const std::string& dest, bool report) {
  core::TransferSettings s;
  s.dest_root = dest;
  s.num_workers = 2;
  s.device_id = "udid";
  s.report = report;
  return s;
}

// The error code keeps a folder that cannot be opened from throwing, and the list is then empty.
// Directory order is unspecified, so callers compare a count or a single entry, not a sequence.
std::vector<std::string> csv_files(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().extension() == ".csv") out.push_back(e.path().string());
  return out;
}

TEST(Coordinator, ARunReportsItsSummaryAndTheReceiptItWroteAndForwardsTheCallbacks) {
  ScratchDir scratch;
  // Neither of the two levels exists yet, so the run has to make both before it can put a receipt
  // there.
  const std::string dest = scratch / "new/deeper";
  auto engine = std::make_shared<FakeEngine>();
  // The six numbers all differ, so a field swapped on its way to the window would show in the
  // comparison below.
  const core::TransferStats stats{3, 10, 1.5, 300, 1000, 42.25};
  // Stands in for the controller's run: it calls each callback once, and its return value is what
  // run() gives the coordinator.
  engine->next->script = [&](FakeRun& run) {
    run.callbacks.progress(30.0);
    run.callbacks.stats(stats);
    run.callbacks.failed("/DCIM/100APPLE/IMG_0001.HEIC", "read failed");
    run.callbacks.log("Transferring 10 files with 2 workers.");
    return core::TransferSummary{2, 1, 1, false, {}, 10};
  };
  // The final failed list is read from the controller and is separate from the failed callback
  // above. The callback carries a reason, the list a path and a size.
  engine->next->failed = {{"/DCIM/100APPLE/IMG_0001.HEIC", 12}};
  auto handle = std::make_shared<ControllerHandle>(core::make_event());
  Recorded rec;
  const std::vector<core::MediaEntry> items = {{"/DCIM/a.JPG", 1}, {"/DCIM/100APPLE/IMG_0001.HEIC", 12}};
  run_coordinator(items, settings_for(dest, true), handle, engine, rec.sink());

  EXPECT_EQ(engine->built_items, items);
  EXPECT_EQ(engine->built_settings.dest_root, dest);
  EXPECT_FALSE(engine->built_settings.report);  // the report is the coordinator's, not the controller's
  EXPECT_TRUE(engine->built_with_receipt);
  EXPECT_EQ(engine->receipt->closes.load(), 1);
  // The handle still gives out the controller after the run, so publishing it is not undone when
  // the run ends.
  EXPECT_EQ(handle->get(), engine->next);

  // An assertion rather than an expectation, because the next line indexes the first element.
  ASSERT_EQ(rec.of<event::Stats>().size(), 1u);
  const core::TransferStats got = rec.of<event::Stats>()[0].stats;
  // The fields are tied together and compared one by one. Exact equality is right even for the
  // floating-point rates, because the coordinator passes them on without calculating.
  EXPECT_EQ(std::tie(got.files_done, got.files_total, got.files_per_second, got.bytes_done, got.bytes_total,
                     got.bytes_per_second),
            std::tie(stats.files_done, stats.files_total, stats.files_per_second, stats.bytes_done, stats.bytes_total,
                     stats.bytes_per_second));
  EXPECT_EQ(rec.of<event::Progress>().at(0).percent, 30.0);
  EXPECT_EQ(rec.of<event::Failed>().at(0).reason, "read failed");
  EXPECT_EQ(rec.of<event::Log>().at(0).message, "Transferring 10 files with 2 workers.");
  EXPECT_EQ(rec.of<event::TransferStarted>().size(), 1u);

  event::TransferDone done = rec.done();
  ASSERT_TRUE(done.summary);
  EXPECT_EQ(done.summary->copied, 2);
  EXPECT_FALSE(done.error);
  EXPECT_EQ(done.failed, engine->next->failed);
  EXPECT_FALSE(done.cancelled);
  ASSERT_TRUE(done.manifest_path);
  // The folder's only CSV file must be the very path reported, which rules out both a stray second
  // receipt and a reported path that was never written.
  EXPECT_EQ(csv_files(dest), std::vector<std::string>{*done.manifest_path});
  const std::string name = std::filesystem::path(*done.manifest_path).filename().string();
  // The time and the random part change from run to run, so only the prefix and the total length
  // are checked. The sample name supplies that length.
  EXPECT_TRUE(name.rfind("transfer_", 0) == 0 && name.size() == std::string("transfer_20260102_030405_0a1b2c3d.csv").size())
      << name;
  EXPECT_NE(test_support::read_file(*done.manifest_path).find("remote_path"), std::string::npos);
}

// A power cut must not take the destination the coordinator makes, nor the receipt in it: each folder
// it makes and the receipt are synced into their folders.
TEST(Coordinator, TheDestinationItMakesAndTheReceiptAreSyncedIntoTheirFolders) {
  ScratchDir scratch;
  const std::string dest = scratch / "new/deeper";
  // Set up before the run, so that the syncs made during the run are the ones it can report.
  test_support::FolderSyncs syncs;
  Recorded rec;
  run_coordinator({{"/a", 1}}, settings_for(dest, true), std::make_shared<ControllerHandle>(core::make_event()),
                  std::make_shared<FakeEngine>(), rec.sink());
  const event::TransferDone done = rec.done();
  ASSERT_TRUE(done.manifest_path);
  // Each name lives in a different folder: "new" in the scratch folder, "deeper" in "new", and the
  // receipt in "deeper". Syncing only the innermost folder would leave the entries above it
  // unprotected.
  for (const std::string& name : {scratch / "new", dest, *done.manifest_path}) {
    EXPECT_TRUE(syncs.synced_holding(name)) << name;
  }
}

TEST(Coordinator, WithoutTheReportNoReceiptIsMade) {
  ScratchDir scratch;
  auto engine = std::make_shared<FakeEngine>();
  Recorded rec;
  run_coordinator({{"/a", 1}}, settings_for(scratch.path(), false), std::make_shared<ControllerHandle>(core::make_event()),
                  engine, rec.sink());
  EXPECT_FALSE(engine->built_with_receipt);
  EXPECT_FALSE(rec.done().manifest_path);
  EXPECT_TRUE(csv_files(scratch.path()).empty());
}

TEST(Coordinator, ReceiptNamesCarryTheTimeAndKeepTwoRunsOfOneSecondApart) {
  // A tm counts years from 1900 and months from 0, so 126 and 0 mean January 2026, while the day
  // of the month starts at 1. Each part is padded with zeros in the name, which gives 20260102 and
  // 030405.
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  EXPECT_EQ(receipt_name(t, "0a1b2c3d"), "transfer_20260102_030405_0a1b2c3d.csv");
  const std::string hex = random_hex8();
  // npos means that no character falls outside the lowercase hexadecimal digits. The value itself
  // is random, so only its alphabet and length can be checked.
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hex.size(), 8u);

  ScratchDir scratch;
  std::vector<std::string> reported;
  // Two runs this close together usually fall in the same second, where the time alone would give
  // both receipts one name. The random part has to keep them apart.
  for (int i = 0; i < 2; ++i) {
    Recorded rec;
    run_coordinator({{"/a", 1}}, settings_for(scratch.path(), true), std::make_shared<ControllerHandle>(core::make_event()),
                    std::make_shared<FakeEngine>(), rec.sink());
    // A missing path becomes an empty string, so two runs without receipts would compare equal and
    // fail the check below.
    reported.push_back(rec.done().manifest_path.value_or(""));
  }
  EXPECT_NE(reported[0], reported[1]);
  EXPECT_EQ(csv_files(scratch.path()).size(), 2u);
}

TEST(Coordinator, AStopBeforeTheCheckCreatesNothing) {
  ScratchDir scratch;
  const std::string dest = scratch / "never";
  auto engine = std::make_shared<FakeEngine>();
  auto handle = std::make_shared<ControllerHandle>(core::make_event());
  // No controller is published yet, so there is none to hand back. The handle remembers the
  // request, and the coordinator finds it later.
  EXPECT_EQ(handle->request_stop(core::StopCause::person), nullptr);
  Recorded rec;
  run_coordinator({{"/a", 1}}, settings_for(dest, true), handle, engine, rec.sink());
  // The stop is looked at before the destination is made, so a cancelled run leaves no empty
  // folder behind. It still ends with one TransferDone, marked cancelled and without an error, so
  // the window learns that it is over.
  EXPECT_FALSE(std::filesystem::exists(dest));
  EXPECT_TRUE(rec.of<event::TransferStarted>().empty());
  event::TransferDone done = rec.done();
  EXPECT_FALSE(done.summary);
  EXPECT_FALSE(done.error);
  EXPECT_TRUE(done.failed.empty());
  EXPECT_FALSE(done.manifest_path);
  EXPECT_TRUE(done.cancelled);
}

TEST(Coordinator, AStopWhileTheControllerIsBuiltReachesIt) {
  ScratchDir scratch;
  auto engine = std::make_shared<FakeEngine>();
  auto handle = std::make_shared<ControllerHandle>(core::make_event());
  // This runs while the engine builds the controller, after the early stop check and before
  // publication. The request therefore gets nullptr, and the coordinator itself has to pass the
  // stop on.
  engine->on_build = [&] { EXPECT_EQ(handle->request_stop(core::StopCause::person), nullptr); };
  // The summary says stopped only if the stop had already reached the controller when run() was
  // called. A stop delivered afterwards would leave the flag false and fail the test.
  engine->next->script = [](FakeRun& run) { return core::TransferSummary{0, 0, 0, run.stops > 0, {}, 1}; };
  Recorded rec;
  run_coordinator({{"/a", 1}}, settings_for(scratch.path(), false), handle, engine, rec.sink());
  EXPECT_EQ(engine->next->stops.load(), 1);
  EXPECT_EQ(rec.of<event::TransferStarted>().size(), 1u);
  event::TransferDone done = rec.done();
  ASSERT_TRUE(done.summary);
  EXPECT_TRUE(done.summary->stopped);
  EXPECT_TRUE(done.cancelled);
}

// A stop that comes before the controller is published reaches it with its cause: the device gone
// when that was every stop's cause, a person's otherwise (a person's stop drops what the other keeps).
TEST(Coordinator, AStopBeforeThePublicationStopsTheControllerWithItsCause) {
  using C = core::StopCause;
  struct Case {
    const char* name;
    // The requests in the order they are made, all of them before the controller is published.
    std::vector<C> stops;
    bool device_gone;         // the controller was stopped for the device gone
    bool handle_device_gone;  // the handle tells the window that the device went away
  };
  // The two answers follow different rules. One person's stop among the requests, first or last,
  // makes the controller's stop a person's, while one device_gone among them is enough for the
  // handle to tell the window.
  const std::vector<Case> cases = {
      {"person", {C::person}, false, false},
      {"device gone", {C::device_gone}, true, true},
      {"device gone, then a person", {C::device_gone, C::person}, false, true},
      {"a person, then the device gone", {C::person, C::device_gone}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    auto engine = std::make_shared<FakeEngine>();
    auto handle = std::make_shared<ControllerHandle>(core::make_event());
    engine->on_build = [&] {
      for (const C cause : c.stops) EXPECT_EQ(handle->request_stop(cause), nullptr);
    };
    Recorded rec;
    run_coordinator({{"/a", 1}}, settings_for(scratch.path(), false), handle, engine, rec.sink());
    // Several requests before publication still reach the controller as a single stop, so the
    // two-request rows expect 1 as well.
    EXPECT_EQ(engine->next->stops.load(), 1);
    EXPECT_EQ(engine->next->device_gone_stops.load(), c.device_gone ? 1 : 0);
    EXPECT_EQ(handle->device_gone(), c.handle_device_gone);
    EXPECT_TRUE(rec.done().cancelled);
  }
}

TEST(Coordinator, AStopRacingThePublicationIsNeverLost) {
  // Either the stop finds the published controller or the coordinator finds the event set.
  for (int round = 0; round < 200; ++round) {
    auto handle = std::make_shared<ControllerHandle>(core::make_event());
    auto run = std::make_shared<FakeRun>();
    // Holds the new thread in a loop until the main thread is ready to publish, so both sides
    // start at nearly the same moment. Without it the thread's start-up time would nearly always
    // let publish win.
    std::atomic<bool> go{false};
    std::thread stopper([&] {
      while (!go) {
      }
      // request_stop does not stop the controller itself: whoever gets one back must call stop on
      // it. nullptr means that the publisher will find the request.
      if (auto published = handle->request_stop(core::StopCause::person)) published->stop(core::StopCause::person);
    });
    go = true;
    // The other half of the agreement: publish returns a cause when a stop came first, and the
    // caller must then stop the controller it has just published.
    if (const auto cause = handle->publish(run)) run->stop(*cause);
    // The thread uses handle and go by reference, so it has to end before this round's variables
    // do. The join also makes the count below final.
    stopper.join();
    // At least one stop is the promise being tested; the check does not insist on exactly one.
    ASSERT_GE(run->stops.load(), 1) << "round " << round;
  }
}

TEST(Coordinator, FailuresBeforeTheRunEndAsOneTransferDone) {
  ScratchDir scratch;
  const std::string file = scratch / "a-file";
  std::ofstream(file) << "x";

  {  // a destination that names a file
    Recorded rec;
    auto engine = std::make_shared<FakeEngine>();
    run_coordinator({{"/a", 1}}, settings_for(file, true), std::make_shared<ControllerHandle>(core::make_event()),
                    engine, rec.sink());
    event::TransferDone done = rec.done();
    EXPECT_FALSE(done.summary);
    ASSERT_TRUE(done.error);
    // The message has to name the path, so the person can see which destination was refused.
    EXPECT_NE(done.error->find(file), std::string::npos) << *done.error;
    EXPECT_FALSE(done.manifest_path);
    EXPECT_EQ(engine->receipt, nullptr);
  }
  {  // a receipt that cannot be created: something already stands at its path
    Recorded rec;
    auto engine = std::make_shared<FakeEngine>();
    // Receipt names have a random part, so the path cannot be blocked beforehand. This engine puts
    // a folder at the path the moment it is asked, then lets the usual creation run into it.
    struct Blocked : FakeEngine {
      std::shared_ptr<Receipt> create_receipt(const std::string& path) override {
        std::filesystem::create_directory(path);
        return FakeEngine::create_receipt(path);
      }
    };
    auto blocked = std::make_shared<Blocked>();
    run_coordinator({{"/a", 1}}, settings_for(scratch / "dest", true), std::make_shared<ControllerHandle>(core::make_event()),
                    blocked, rec.sink());
    event::TransferDone done = rec.done();
    EXPECT_FALSE(done.summary);
    // Both are asserted because the next line dereferences both. The path is reported even though
    // no receipt could be created there.
    ASSERT_TRUE(done.error && done.manifest_path);
    // rfind with position 0 tests for a prefix. What follows the colon comes from the failure
    // itself and is left open.
    EXPECT_EQ(done.error->rfind("Cannot create the transfer receipt at " + *done.manifest_path + ": ", 0), 0u) << *done.error;
    // The receipt comes before the start event, so a run that cannot have its receipt is never
    // announced as started.
    EXPECT_TRUE(rec.of<event::TransferStarted>().empty());
  }
}

TEST(Coordinator, TheReceiptIsClosedOnceAndACloseFailureJoinsTheError) {
  struct Case {
    const char* name;
    bool run_throws;
    bool close_fails;
    std::optional<std::string> error;
    bool summary;
  };
  const std::string closing = "Could not finish the CSV report: Cannot finish the transfer receipt at x: disk gone";
  // When both fail, the run's error comes first and the closing error follows after "; ". A failed
  // close alone keeps the summary, because the files were already transferred; a run that throws
  // has no summary to give.
  const Case cases[] = {
      {"close fails after a good run", false, true, closing, true},
      {"run fails", true, false, "A transfer controller can only run once. Create a new run to retry files.", false},
      {"both fail", true, true,
       "A transfer controller can only run once. Create a new run to retry files.; " + closing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    auto engine = std::make_shared<FakeEngine>();
    if (c.close_fails) {
      engine->close_fault = [] { throw core::PersistenceError("Cannot finish the transfer receipt at x: disk gone"); };
    }
    engine->next->failed = {{"/f", 3}};
    // The return type is spelled out because one path throws and the other returns a summary.
    engine->next->script = [&](FakeRun&) -> core::TransferSummary {
      if (c.run_throws) throw core::RuntimeError("A transfer controller can only run once. Create a new run to retry files.");
      return core::TransferSummary{1, 0, 0, false, {}, 1};
    };
    Recorded rec;
    run_coordinator({{"/a", 1}}, settings_for(scratch.path(), true), std::make_shared<ControllerHandle>(core::make_event()),
                    engine, rec.sink());
    // One close in every row: a run that throws must not skip it, and a close that fails must not
    // be tried again.
    EXPECT_EQ(engine->receipt->closes.load(), 1);
    event::TransferDone done = rec.done();
    EXPECT_EQ(done.error, c.error);
    EXPECT_EQ(done.summary.has_value(), c.summary);
    // The script makes no failed callback, so this list can only have come from the controller,
    // and it is read even after run() has thrown.
    EXPECT_EQ(done.failed, engine->next->failed);
    EXPECT_TRUE(done.manifest_path && std::filesystem::is_regular_file(*done.manifest_path));
  }
}

// ---- Outcome -------------------------------------------------------------------------------------------

TEST(TransferOutcome, EachRunEndsInOneOfThreeOutcomes) {
  using K = TransferOutcome::Kind;
  const char* no_report = "The transfer ended without a completion report. Review the activity and try again.";
  struct Case {
    const char* name;
    // The values in each row are, in order, the summary, the coordinator's error, the failed
    // files, the receipt's path and whether a stop was asked for.
    event::TransferDone done;
    K kind;
    const char* state;
    std::string detail;
    std::vector<std::string> errors;
  };
  // A stop gives the stopped outcome only when nothing failed; with 2 failed files it becomes
  // needs_attention. Without a summary the failed count comes from the list, so two entries read
  // "2 failed". Errors keep their order, the summary's before the coordinator's. The bytes
  // \xc2\xb7 are the middle dot in UTF-8.
  const std::vector<Case> cases = {
      {"stop before anything", {std::nullopt, std::nullopt, {}, std::nullopt, true}, K::stopped, "idle",
       "0 files copied \xc2\xb7 0 already saved. Start again with the same options to resume.", {}},
      {"success", {core::TransferSummary{1234, 56, 0, false, {}, 1290}, std::nullopt, {}, std::nullopt, false}, K::success,
       "complete", "1,234 files copied \xc2\xb7 56 verified from earlier transfers. Open your folder to enjoy them.", {}},
      {"stopped with failures", {core::TransferSummary{1, 0, 2, true, {}, 5}, std::nullopt, {}, std::nullopt, true},
       K::needs_attention, "idle",
       "1 copied \xc2\xb7 0 verified from earlier transfers \xc2\xb7 2 failed. Review the details below.", {}},
      {"fatal and coordinator errors in order",
       {core::TransferSummary{0, 0, 0, false, {"Device lost"}, 5}, "Could not finish the CSV report: x", {}, std::nullopt, false},
       K::needs_attention, "idle", "0 copied \xc2\xb7 0 verified from earlier transfers \xc2\xb7 0 failed. Review the details below.",
       {"Device lost", "Could not finish the CSV report: x"}},
      {"no report at all", {std::nullopt, std::nullopt, {}, std::nullopt, false}, K::needs_attention, "idle",
       "0 copied \xc2\xb7 0 verified from earlier transfers \xc2\xb7 0 failed. Review the details below.", {no_report}},
      {"no summary counts the failed list", {std::nullopt, "boom", {{"/a", 1}, {"/b", 2}}, std::nullopt, false},
       K::needs_attention, "idle", "0 copied \xc2\xb7 0 verified from earlier transfers \xc2\xb7 2 failed. Review the details below.",
       {"boom"}},
      // A Stop pressed after run() returned (while the receipt closed) must not undo a complete run.
      {"late stop after a complete run", {core::TransferSummary{3, 0, 0, false, {}, 3}, std::nullopt, {}, std::nullopt, true},
       K::success, "complete", "3 files copied \xc2\xb7 0 verified from earlier transfers. Open your folder to enjoy them.", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file check says yes to everything, since no row here has a receipt.
    TransferOutcome out = decide_outcome(c.done, [](const std::string&) { return true; });
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(gui::name_of(out.state), c.state);
    EXPECT_EQ(out.detail, c.detail);
    EXPECT_EQ(out.errors, c.errors);
  }
}

// A run stopped because its device went away ends saying so, whatever it reports: the status card reads
// as it does when the device goes after a run, in the idle state, while the rest shows what the run
// reported, its errors and failed count included.
TEST(TransferOutcome, ARunWhoseDeviceWentAwaySaysSo) {
  using K = TransferOutcome::Kind;
  struct Case {
    const char* name;
    event::TransferDone done;
    K kind;
    const char* percent;
    std::vector<std::string> errors;
  };
  // The kind, percent and errors still follow the run's own report: 9 of 9 files saved stays a
  // success at 100%, although a stop was asked for. Only the state and the wording of the card
  // give way to the lost device.
  const std::vector<Case> cases = {
      {"stopped", {core::TransferSummary{3, 1, 0, true, {}, 9}, std::nullopt, {}, std::nullopt, true}, K::stopped,
       "Stopped", {}},
      {"stopped before the controller", {std::nullopt, std::nullopt, {}, std::nullopt, true}, K::stopped, "Stopped", {}},
      {"the run's own loss first", {core::TransferSummary{3, 0, 6, true, {"Cannot connect"}, 9}, std::nullopt, {}, std::nullopt, true},
       K::needs_attention, "Needs attention", {"Cannot connect"}},
      {"every file saved before the stop", {core::TransferSummary{9, 0, 0, false, {}, 9}, std::nullopt, {}, std::nullopt, true},
       K::success, "100%", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument says that the device went away. The tests that leave it out get the
    // ordinary wording.
    const TransferOutcome out = decide_outcome(c.done, [](const std::string&) { return true; }, true);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(gui::name_of(out.state), std::string("idle"));
    EXPECT_EQ(out.status, "Your device was disconnected.");
    EXPECT_EQ(out.detail, "Reconnect, unlock your device, and scan again. Saved files and recovery records are safe.");
    EXPECT_EQ(out.percent, c.percent);
    EXPECT_EQ(out.errors, c.errors);
  }
}

TEST(TransferOutcome, OnlyAnExistingReceiptIsKept) {
  ScratchDir scratch;
  const std::string present = scratch / "transfer.csv";
  std::ofstream(present) << "x";
  // decide_outcome is handed its file check, so the test can use the real disk here and a fixed
  // answer elsewhere.
  auto is_file = [](const std::string& p) { return std::filesystem::is_regular_file(p); };
  event::TransferDone done{core::TransferSummary{}, std::nullopt, {}, present, false};
  EXPECT_EQ(decide_outcome(done, is_file).manifest_path, present);
  done.manifest_path = scratch / "gone.csv";
  EXPECT_FALSE(decide_outcome(done, is_file).manifest_path);
  // A folder exists but is no regular file, so existence alone is not enough to keep the path.
  done.manifest_path = scratch.path();
  EXPECT_FALSE(decide_outcome(done, is_file).manifest_path);
}

TEST(FailedRows, TheListShowsAThousandFilesAndOneRowCountingTheRest) {
  FailedRowLimit limit;
  int rows = 0, more_rows = 0, updates = 0;
  // The 2,500 failures split into 1,000 rows of their own, one that creates the "more" row, and
  // 1,499 that only update it.
  for (int i = 0; i < 2500; ++i) {
    switch (limit.count_one()) {
      case FailedRowLimit::Action::add_row: ++rows; break;
      case FailedRowLimit::Action::add_more_row: ++more_rows; break;
      case FailedRowLimit::Action::update_more_row: ++updates; break;
    }
  }
  EXPECT_EQ(rows, 1000);
  EXPECT_EQ(more_rows, 1);
  EXPECT_EQ(updates, 1499);
  // The failure that created the "more" row is hidden as well, so the count is 2500 - 1000 = 1500,
  // one more than the number of updates.
  EXPECT_EQ(limit.hidden(), 1500);
  auto [step, what] = more_failed_row(limit.hidden());
  EXPECT_EQ(step, "+ 1,500 more files");
  EXPECT_EQ(what, "1,500 more files failed. Retry failed files tries every failed file again.");
  EXPECT_EQ(more_failed_row(1), (std::pair<std::string, std::string>{
                                    "+ 1 more file", "1 more file failed. Retry failed files tries every failed file again."}));
  // Failures the event channel counted without their names join the same row.
  EXPECT_EQ(limit.count_hidden(48500), FailedRowLimit::Action::update_more_row);
  // The counted failures add to those already hidden: 1,500 + 48,500 = 50,000.
  EXPECT_EQ(limit.hidden(), 50000);
  // A new run starts from nothing: the next failure gets its own row again and the hidden count
  // returns to 0.
  limit.reset();
  EXPECT_EQ(limit.count_one(), FailedRowLimit::Action::add_row);
  EXPECT_EQ(limit.hidden(), 0);
}

// ---- Open ----------------------------------------------------------------------------------------------

TEST(OpenPath, OnlyTheExpectedKindOfLocationIsOpened) {
  ScratchDir scratch;
  const std::string file = scratch / "report.csv";
  std::ofstream(file) << "x";
  const std::string launcher = scratch / "evil.desktop";
  std::ofstream(launcher) << "[Desktop Entry]";
  // A link to a folder is followed and judged by what it points to, so it opens as a folder.
  std::filesystem::create_symlink(scratch.path(), scratch / "link");
  const char* missing = "This location does not exist yet. Complete a transfer first.";
  const char* not_folder = "This location is not a folder, so it was not opened.";
  const char* not_file = "This location is not a regular file, so it was not opened.";
  struct Case {
    std::string path;
    OpenKind kind;
    std::optional<std::string> refusal;
  };
  // Existing is not enough: /dev/null exists but is a device, and a launcher file asked for as a
  // folder is refused before the desktop could act on it. An empty path gets the same sentence as
  // a missing one.
  const Case cases[] = {
      {"", OpenKind::folder, missing},           {scratch / "nope", OpenKind::folder, missing},
      {scratch.path(), OpenKind::folder, std::nullopt}, {scratch / "link", OpenKind::folder, std::nullopt},
      {launcher, OpenKind::folder, not_folder},  {"/dev/null", OpenKind::regular_file, not_file},
      {scratch.path(), OpenKind::regular_file, not_file}, {file, OpenKind::regular_file, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(open_refusal(c.path, c.kind), c.refusal);
  }
}

// An xdg-open of the test's own, first on PATH while this lives, that runs `commands` (a shell script's
// lines, whose output goes to `out`, written whole once they are done).
class StubXdgOpen {
 public:
  StubXdgOpen(const ScratchDir& scratch, const std::string& commands, const std::string& out) : out_(out) {
    const std::string bin = scratch / "bin";
    std::filesystem::create_directory(bin);
    {
      // The inner block closes the stream before the script is run. Linux refuses to execute a
      // file that is still open for writing.
      std::ofstream stub(bin + "/xdg-open");
      // The output goes to a .tmp file that is renamed once the commands succeed, so output()
      // cannot find a half-written file. The path stands between single quotes in the script and
      // so must not contain one.
      stub << "#!/bin/sh\n{\n" << commands << "\n} > '" << out << ".tmp' && mv '" << out << ".tmp' '" << out << "'\n";
    }
    std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
    const char* old_path = getenv("PATH");
    // The value is copied because the setenv below may invalidate the pointer from getenv, and a
    // null pointer must not reach std::string.
    saved_ = old_path ? old_path : "";
    // The stub's folder goes in front and the old PATH stays behind it, so the script still finds
    // tools such as mv, ls and grep.
    setenv("PATH", (bin + ":" + saved_).c_str(), 1);
  }
  // Puts PATH back even when an assertion leaves the test early. A second restore after
  // restore_path() sets the same value again.
  ~StubXdgOpen() { restore_path(); }
  // PATH as it was, before the opener runs on.
  void restore_path() { setenv("PATH", saved_.c_str(), 1); }
  // What the stub wrote, once it has (at most a minute from now).
  std::string output() const {
    // A steady clock, so a change of the system time neither shortens nor stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The stub runs in another process and may finish after open() has returned, so its file is
    // polled for.
    while (!std::filesystem::exists(out_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return test_support::read_file(out_);
  }

 private:
  const std::string out_;
  std::string saved_;
};

TEST(OpenPath, TheSystemOpenerStartsXdgOpenWithTheTargetAsOneArgument) {
  ScratchDir scratch;
  // The stub prints the number of arguments and then each one, all followed by a bar. One intact
  // argument gives "1|target|", while a target split at its spaces would give a higher number and
  // more bars.
  StubXdgOpen stub(scratch, "printf '%s|' \"$#\" \"$@\"", scratch / "args");
  // The space, the semicolon and the $( ) would each mean something to a shell, so the name
  // arrives unchanged only if no shell reads it on the way.
  const std::string target = scratch / "a folder; $(touch pwned)";
  make_system_opener()->open(target);
  stub.restore_path();
  EXPECT_EQ(stub.output(), "1|" + target + "|");
  EXPECT_FALSE(std::filesystem::exists(scratch / "pwned"));
}

// xdg-open is started as every other child of the program: it holds none of the program's
// descriptors (a lock file, a receipt, a socket to the phone) and gets the signals the program ignores
// back at their defaults.
TEST(OpenPath, TheOpenerHoldsNothingOfTheProgramButItsEnvironment) {
  ScratchDir scratch;
  // The shell's own descriptors, and the signals it ignores.
  StubXdgOpen stub(scratch, "ls /proc/$$/fd | tr '\\n' ' '\ngrep SigIgn /proc/$$/status", scratch / "seen");
  constexpr int kLeaked = 57;  // a descriptor the program opened without close-on-exec
  const int opened = ::open(scratch.path().c_str(), O_RDONLY);
  // dup2 leaves close-on-exec off on the new descriptor, so a plain fork and exec would pass
  // number 57 on. A fixed, high number can also be told apart from the shell's own descriptors.
  ASSERT_EQ(::dup2(opened, kLeaked), kLeaked);
  ::signal(SIGPIPE, SIG_IGN);
  make_system_opener()->open(scratch.path());
  ::signal(SIGPIPE, SIG_DFL);
  ::close(kLeaked);
  ::close(opened);
  stub.restore_path();

  const std::string seen = stub.output();
  const size_t mask_at = seen.find("SigIgn:");
  ASSERT_NE(mask_at, std::string::npos) << seen;
  // Blanks on both sides make this a search for the whole number, so a descriptor such as 157 does
  // not count as 57. The one added in front covers a number at the very start.
  EXPECT_EQ((" " + seen.substr(0, mask_at)).find(" " + std::to_string(kLeaked) + " "), std::string::npos) << seen;
  // Skips the seven characters of "SigIgn:". stoull passes over the white space after it and reads
  // the mask as hexadecimal.
  const unsigned long long ignored = std::stoull(seen.substr(mask_at + 7), nullptr, 16);
  // Signal n has bit n - 1 in the mask. SIGPIPE is 13 on Linux, so bit 12, or 0x1000, must be
  // clear.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE stayed ignored: " << seen;
}

TEST(OpenPath, AMissingOpenerIsAnOsErrorWithTheSystemsWords) {
  const char* old_path = getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ScratchDir empty;
  // With an empty folder as the whole PATH no xdg-open can be found, even on a system that has one
  // installed.
  setenv("PATH", empty.path().c_str(), 1);
  std::string text = error_of<core::OsError>([] { make_system_opener()->open("/tmp"); });
  // Restored before the check, so later tests get the real PATH whatever the comparison says.
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(text, "Could not start xdg-open: No such file or directory");
}

}  // namespace

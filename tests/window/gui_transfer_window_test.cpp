// The transfer side of the main window on a real Tk: the options check, a run driven through a fake
// engine (Pause, Stop, outcome, Retry), the folder chooser, the open actions, the help dialog, the
// callback-error box, the latest-saved preview and the close sequence.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/threads.h"
#include "fake_transfer_engine.h"
#include "picture_fixtures.h"
#include "scratch.h"
#include "scripted_dialogs.h"
#include "window/app_window.h"
#include "window/library_page.h"
#include "photo/vips_runtime.h"
#include "window/transfer_session.h"
#include "window_support.h"
#include "window_test_options.h"
#include "window_probe.h"

namespace {

using gui::AppWindow;
using test_support::FakeEngine;
using test_support::FakeRun;
using test_support::ScratchDir;
using Dialogs = test_support::ScriptedDialogs;

// Stands in for the desktop opener. A successful open appends its target to `opened`. With
// `failure` set, open throws before the append, so a failed open leaves no trace in the list.
struct FakeOpener : gui::Opener {
  std::vector<std::string> opened;
  std::optional<std::string> failure;
  void open(const std::string& target) override {
    if (failure) throw core::OsError(*failure);
    opened.push_back(target);
  }
};

// A scan that finds nothing until it is stopped; it keeps the stop event it was given.
struct HeldScan {
  // Guards `stop`, which the scan callback writes on the scan's own thread while the test's thread
  // reads it through Harness::scan_stop().
  std::mutex mutex;
  core::EventPtr stop;  // null: no scan ran
};

// What the harness's scan found.
const std::vector<core::MediaEntry> kScannedFiles = {{"/DCIM/100APPLE/IMG_0001.JPG", 10},
                                                     {"/DCIM/100APPLE/IMG_0002.MOV", 20}};
// Comes back as the device_id in the settings the engine is built with, so a run can be tied to
// the device that was scanned.
constexpr const char* kScannedUdid = "00008030-0001";

// What a scan of the device `udid` that found `files` reports.
core::ScanResult scanned(std::vector<core::MediaEntry> files, const std::string& udid) {
  // Only the UDID is filled in. An empty one is allowed and stands for a device that could not be
  // identified.
  core::DeviceInfo device;
  device.UDID = udid;
  return test_support::scan_result(std::move(files), std::move(device));
}

// A window with scripted dialogs, a fake engine, a fake opener, a scan that waits to be stopped and a
// presence monitor that reports only what the test posts, with a scan already done.
struct Harness : test_support::WindowProbe {
  // An empty decoder keeps the one from window_test_options. Tests that need to block or count
  // decodes pass their own.
  explicit Harness(thumbnails::ThumbnailLoader::Decoder thumbnail_decoder = {}) {
    // The member initialisers below have already run when this body starts, so dialogs, engine and
    // the other fakes exist and can be handed to the window.
    AppWindow::Options options = test_support::window_test_options(dialogs);
    if (thumbnail_decoder) options.thumbnail_decoder = std::move(thumbnail_decoder);
    options.engine = engine;
    options.opener = opener;
    options.presence = test_support::fake_presence(presence);
    // The callback captures the shared HeldScan by value rather than `this`, so a scan thread that
    // is still unwinding does not depend on the Harness being alive.
    options.scan = [held = held_scan](const gui::ScanLog&, const gui::ScanStats&, const gui::ScanFilter&,
                                      const core::EventPtr& stop) {
      {
        // The lock has a scope of its own and is released before the wait below. Held across the
        // wait, it would block scan_stop() until the scan was stopped.
        std::lock_guard<std::mutex> lock(held->mutex);
        held->stop = stop;
      }
      // The scan ends only through its stop event, so a test that starts one must stop it or close
      // the window.
      stop->wait();
      return core::ScanResult{};
    };
    window = std::make_unique<AppWindow>(options);
    // The probe is attached before tcl() is used below, since the helpers reach the window through
    // it.
    probe(*window);
    // Gives the window two files and a known device, so on_transfer() has something to copy
    // without a real scan.
    test_support::given_scan(*window, scanned(kScannedFiles, kScannedUdid));
    // A valid absolute destination inside the scratch folder. Tests of the options check overwrite
    // this variable.
    tcl().set_var(AppWindow::kDestVar, scratch / "Varnelo");
  }

  // The window's state by its name.
  std::string state() { return std::string(gui::name_of(window->state())); }
  // The stop event of the scan that ran (null: none has run yet).
  core::EventPtr scan_stop() {
    // The shared pointer is copied under the lock, so the caller can go on using the event after
    // the lock is gone.
    std::lock_guard<std::mutex> lock(held_scan->mutex);
    return held_scan->stop;
  }
  // Reads the issues list back from the widget itself, one vector per row in display order: first
  // the name column, then the message.
  std::vector<std::vector<std::string>> issue_rows() {
    std::vector<std::vector<std::string>> rows;
    for (const tk::Obj& id : tcl().call({w().issues_tv, "children", ""}).to_list())
      rows.push_back(tcl().call({w().issues_tv, "item", id, "-values"}).to_strings());
    return rows;
  }
  // A Tk text widget keeps a newline of its own at the end, and "end-1c" leaves that one out.
  std::string activity() { return tcl().call({w().log, "get", "1.0", "end-1c"}).str(); }
  bool until(const std::function<bool()>& done) { return test_support::pump_until(tcl(), done); }
  // Asks for the command "." instead of using winfo, because winfo raises an error once the
  // application's root window is gone, whereas `info commands` still answers with an empty list.
  bool destroyed() { return tcl().call({"info", "commands", "."}).to_list().empty(); }

  // Member order matters from here on: `window` is declared last, so it is destroyed first, while
  // the scratch folder and the fakes it was given still exist.
  ScratchDir scratch{"varnelo-window"};
  std::shared_ptr<Dialogs> dialogs = std::make_shared<Dialogs>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  std::shared_ptr<test_support::FakePresence::Shared> presence = std::make_shared<test_support::FakePresence::Shared>();
  std::shared_ptr<HeldScan> held_scan = std::make_shared<HeldScan>();
  std::unique_ptr<AppWindow> window;
};

// Each test gets a fresh Harness through the base class. Tests that loop over cases build another
// local Harness per case, because a closed or busy window cannot be used for the next one.
class TransferWindow : public ::testing::Test, public Harness {
 protected:
  // Runs once before the first fixture object is built, which is needed because the Harness
  // constructor already creates a window on the display.
  static void SetUpTestSuite() { test_support::use_test_display(); }
};

// A run that holds until the test lets it finish, then reports what it was told.
struct Gate {
  // Shared with the script, so the run can go on waiting on it even if the Gate itself has gone
  // out of scope.
  std::shared_ptr<core::Event> open = core::make_event();
  // Puts the script on the engine's next run, so it has to be called before the transfer is
  // started. Without a later open->set() the run does not end.
  void hold(FakeEngine& engine, core::TransferSummary summary = {}) {
    engine.next->script = [open = open, summary](FakeRun& run) {
      open->wait();
      core::TransferSummary s = summary;
      // A stop turns any summary into a stopped one. For example, a summary with stopped = false
      // and run.stops = 2 is reported as stopped, while run.stops = 0 leaves it as given.
      s.stopped = s.stopped || run.stops > 0;
      return s;
    };
  }
};

// Each case breaks one option: a destination of blanks only, a relative path, and a scan without a
// device id. The window must answer with one box, stay idle and never reach the engine.
TEST_F(TransferWindow, UnusableOptionsShowTheirSentenceAndStartNothing) {
  struct Case {
    std::string dest;
    std::string udid;
    const char* message;
  };
  const Case cases[] = {
      {"  ", "x", "Choose a folder to save your files."},
      {"Pictures/Varnelo", "x", "Choose an absolute destination, such as /home/you/Pictures."},
      {"/tmp/x", "", "Scan your device again so we can identify it safely."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Cleared for each case, so the count of one below belongs to this case alone.
    dialogs->calls.clear();
    tcl().set_var(AppWindow::kDestVar, c.dest);
    // The scan is given again each time because the device id belongs to the scan result, not to a
    // field the user edits.
    test_support::given_scan(*window, scanned(kScannedFiles, c.udid));
    window->on_transfer();
    ASSERT_EQ(dialogs->calls.size(), 1u);
    EXPECT_EQ(dialogs->calls[0].box.title, "Check transfer options");
    EXPECT_EQ(dialogs->calls[0].box.message, c.message);
    EXPECT_EQ(state(), "idle");
  }
  // Checked once after the loop: the count runs over all three cases, so a build in any of them
  // would show here.
  EXPECT_EQ(engine->builds.load(), 0);
}

// Every case brings a fresh window into a state where a start must be ignored, then issues both
// start commands and compares with a snapshot taken just before.
TEST_F(TransferWindow, StartTransferDoesNothingWhenItDoesNotApply) {
  struct Case {
    const char* name;
    // An ASSERT that fails inside one of these lambdas returns from the lambda only. The failure
    // is recorded, but the loop body carries on.
    std::function<void(Harness&, Gate&)> arrange;
  };
  const Case cases[] = {
      {"busy",
       [](Harness& h, Gate& gate) {
         // The gate keeps the run in "copying", so the two commands later meet a window that is
         // really busy.
         gate.hold(*h.engine);
         h.window->on_transfer();
         ASSERT_TRUE(h.until([&] { return h.state() == "copying"; }));
       }},
      // A close of an idle window ends it at once: a command that comes after it does nothing.
      {"closed",
       [](Harness& h, Gate&) {
         h.window->on_close();
         ASSERT_TRUE(h.destroyed());
       }},
      {"device unavailable",
       [](Harness& h, Gate&) {
         // The event carries the monitor's current generation and no device. An empty queue shows
         // that the window has taken the event, and only then is its effect checked.
         h.window->post(gui::event::Plugwatch{{h.presence->generation, std::nullopt}});
         ASSERT_TRUE(h.until([&] { return h.window->channel()->queued() == 0; }));
         ASSERT_TRUE(h.window->device_unavailable());
       }},
      {"no files", [](Harness& h, Gate&) { test_support::given_scan(*h.window, scanned({}, kScannedUdid)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Gate gate;  // holds a run the arrangement started until the case is done
    c.arrange(h, gate);
    // Taken after the arrangement, not before: the busy case has already started a run, so the
    // test compares against that state and build count instead of "idle" and 0.
    const std::string before = h.state();
    const int builds = h.engine->builds.load();
    h.window->on_transfer();
    h.window->on_retry_failed();
    EXPECT_TRUE(h.dialogs->calls.empty());
    EXPECT_EQ(h.state(), before);
    EXPECT_EQ(h.engine->builds.load(), builds);
    // Lets the run of the busy case finish, and the wait below keeps the Harness from being torn
    // down while it is still going. For the other cases this changes nothing.
    gate.open->set();
    ASSERT_TRUE(h.until([&] { return !h.window->busy(); }));
  }
}

// Walks one run through every state in order: idle, preparing, copying, paused, copying, stopping,
// idle. The counters of the fake run show which presses really reached the engine.
TEST_F(TransferWindow, ARunPausesResumesStopsAndEndsStopped) {
  Gate gate;
  // The summary itself says stopped = false. The run still ends as stopped because Gate's script
  // sees the stops counted by the fake.
  gate.hold(*engine, core::TransferSummary{1, 0, 0, false, {}, 2});
  window->on_pause();  // nothing to pause yet
  window->on_transfer();
  // Still "preparing" on return, since the change to "copying" arrives as an event and nothing has
  // pumped the window yet.
  EXPECT_EQ(state(), "preparing");
  EXPECT_EQ(text(w().status_label), "Preparing a safe transfer\xe2\x80\xa6");
  EXPECT_EQ(tcl().get_string(gui::StatusCard::kDetailVar), "Checking the destination and recovery records.");
  ASSERT_TRUE(until([&] { return state() == "copying"; }));
  // What the engine was built with proves that the destination field, the device id and the
  // scanned files all got through, the files in scan order.
  EXPECT_EQ(engine->built_settings.dest_root, scratch / "Varnelo");
  EXPECT_EQ(engine->built_settings.device_id, "00008030-0001");
  EXPECT_EQ(engine->built_items, kScannedFiles);

  // The same command pauses and resumes. One press each way gives one pause and one resume, which
  // also shows that the early press while idle was not counted.
  window->on_pause();
  EXPECT_EQ(state(), "paused");
  EXPECT_EQ(text(w().status_label), "Paused. Take your time.");
  EXPECT_EQ(text(w().pause_btn), "Resume");
  window->on_pause();
  EXPECT_EQ(state(), "copying");
  EXPECT_EQ(text(w().status_label), "Saving your memories\xe2\x80\xa6");
  EXPECT_EQ(engine->next->pauses.load(), 1);
  EXPECT_EQ(engine->next->resumes.load(), 1);

  window->on_stop();
  window->on_pause();  // nothing while stopping
  window->on_stop();   // a repeated press repeats the stop
  EXPECT_EQ(state(), "stopping");
  // Both stop presses are passed on, whereas the pause between them is dropped: the pause count
  // stays at 1.
  EXPECT_EQ(engine->next->stops.load(), 2);
  EXPECT_EQ(engine->next->pauses.load(), 1);
  EXPECT_EQ(text(w().status_label), "Stopping safely\xe2\x80\xa6");
  EXPECT_EQ(tcl().get_string(gui::StatusCard::kDetailVar), "Waiting for active device work and recovery records to finish.");

  // Until now the run was held, which is what made "stopping" observable. Opening the gate lets
  // the script return its summary.
  gate.open->set();
  ASSERT_TRUE(until([&] { return state() == "idle"; }));
  EXPECT_EQ(text(w().status_label), "Stopped safely.");
  EXPECT_EQ(text(w().percent_label), "Stopped");
  EXPECT_EQ(tcl().get_string(gui::StatusCard::kDetailVar),
            "1 files copied \xc2\xb7 0 already saved. Start again with the same options to resume.");
  ASSERT_TRUE(window->transfer().manifest_path());  // the report option is on by default
  EXPECT_TRUE(std::filesystem::is_regular_file(*window->transfer().manifest_path()));
  EXPECT_EQ(state_of(w().report_btn), "normal");
  window->on_stop();  // idle: nothing
  // Still 2: the press after the end of the run did not reach the finished run.
  EXPECT_EQ(engine->next->stops.load(), 2);
}

// Shows that the visible list is capped while the list kept for Retry is not, and that Retry
// reuses the settings of the failed run instead of the current fields.
TEST_F(TransferWindow, FailedFilesAreListedCappedAndRetriedWithTheLastSettings) {
  const int failures = 1200;
  std::vector<core::MediaEntry> failed;
  for (int i = 0; i < failures; ++i) failed.push_back({"/DCIM/100APPLE/IMG_" + std::to_string(i) + ".JPG", i});
  // The failures are set up twice on purpose: as the run's list of failed entries, and through the
  // failed callback that the script calls once per file.
  engine->next->failed = failed;
  engine->next->script = [failed](FakeRun& run) {
    for (const core::MediaEntry& f : failed) run.callbacks.failed(f.path, "Device disconnected");
    return core::TransferSummary{0, 0, static_cast<int64_t>(failed.size()), false, {"Device disconnected"}, 1200};
  };
  const std::string first_dest = scratch / "Varnelo";
  window->on_transfer();
  ASSERT_TRUE(until([&] { return state() == "idle"; }));
  EXPECT_EQ(text(w().status_label), "Your transfer needs attention.");
  EXPECT_EQ(text(w().percent_label), "Needs attention");
  // The window has switched to the issues tab by itself.
  EXPECT_EQ(tcl().call({w().tabs, "select"}).str(), w().issues_tab);
  const auto rows = issue_rows();
  // 1000 file rows, one row counting the rest (1200 - 1000 = 200) and one row for the error in the
  // summary, so 1002 in all.
  ASSERT_EQ(rows.size(), 1000u + 1 + 1);
  // A row shows only the last part of the device path.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"IMG_0.JPG", "Device disconnected"}));
  EXPECT_EQ(rows[1000].at(0), "+ 200 more files");
  EXPECT_EQ(rows[1001], (std::vector<std::string>{"Transfer / recovery", "Device disconnected"}));
  // The full 1200, not the 1000 shown, so a retry also covers the files behind the counting row.
  EXPECT_EQ(window->transfer().failed_items().size(), static_cast<size_t>(failures));
  EXPECT_EQ(state_of(w().retry_btn), "normal");

  // Changes the field after the failure. The check on dest_root below proves that the retry still
  // goes to the first destination.
  tcl().set_var(AppWindow::kDestVar, scratch / "elsewhere");
  // Must come before the retry: the old run's script would report the same failures again, while a
  // plain FakeRun ends as complete.
  engine->next = std::make_shared<FakeRun>();
  window->on_retry_failed();
  // The old rows are gone as soon as the retry starts, before any event of the new run is handled.
  EXPECT_TRUE(issue_rows().empty());
  ASSERT_TRUE(until([&] { return state() == "complete"; }));
  EXPECT_EQ(engine->built_items, failed);
  EXPECT_EQ(engine->built_settings.dest_root, first_dest);
  EXPECT_TRUE(window->transfer().failed_items().empty());
  EXPECT_EQ(text(w().status_label), "Your memories are home.");
  EXPECT_EQ(text(w().percent_label), "100%");
  window->on_retry_failed();  // nothing left to retry
  // One build for the first run and one for the retry. The last press found an empty failed list
  // and built nothing.
  EXPECT_EQ(engine->builds.load(), 2);
}

// A fatal error fails every queued file of a large run at once: the failures past the list's rows wait
// as one count, so the end of the run is applied right behind them and nothing is lost for Retry.
TEST(TransferWindowFailures, TensOfThousandsWaitAsOneCountAndTheOutcomeFollows) {
  test_support::PrivateDisplay display;  // of its own, for the screenshot
  Harness h;
  const int64_t failures = 50000;
  std::vector<core::MediaEntry> failed;
  for (int64_t i = 0; i < failures; ++i) failed.push_back({"/DCIM/100APPLE/IMG_" + std::to_string(i) + ".JPG", i});
  const std::string fatal = "Cannot connect a transfer worker to the scanned iPhone: gone. Reconnect, unlock, and scan again.";
  // Tells the test that every failure has been reported while the run itself is still held open by
  // the gate.
  auto posted = core::make_event();
  Gate gate;
  h.engine->next->failed = failed;
  h.engine->next->script = [&failed, fatal, posted, open = gate.open](FakeRun& run) {
    for (const core::MediaEntry& f : failed) run.callbacks.failed(f.path, fatal);
    // Set after the last callback and before the wait, so the channel can be measured with all
    // 50,000 failures in it but without the outcome.
    posted->set();
    open->wait();
    return core::TransferSummary{0, 0, static_cast<int64_t>(failed.size()), false, {fatal}, 0};
  };
  h.window->on_transfer();
  // The window thread takes nothing meanwhile: all that waits is what the channel holds.
  ASSERT_TRUE(posted->wait_for(120));
  // With nothing drained, 50,000 separate events would be waiting if the channel did not fold
  // them. The margin of 3 leaves room for a few events besides the queued failures.
  EXPECT_LE(h.window->channel()->queued(), static_cast<size_t>(gui::EventChannel::kFailedQueued) + 3);
  gate.open->set();
  ASSERT_TRUE(h.until([&] { return h.state() == "idle"; }));

  EXPECT_EQ(h.text(h.w().status_label), "Your transfer needs attention.");
  EXPECT_EQ(h.tcl().get_string(gui::StatusCard::kDetailVar),
            "0 copied \xc2\xb7 0 verified from earlier transfers \xc2\xb7 50,000 failed. Review the details below.");
  const auto rows = h.issue_rows();
  // Again 1002 rows: files 0 to 999, the counting row with 50,000 - 1000 = 49,000, and the fatal
  // error from the summary.
  ASSERT_EQ(rows.size(), 1000u + 1 + 1);
  EXPECT_EQ(rows[999], (std::vector<std::string>{"IMG_999.JPG", fatal}));
  EXPECT_EQ(rows[1000], (std::vector<std::string>{
                            "+ 49,000 more files", "49,000 more files failed. Retry failed files tries every failed file again."}));
  EXPECT_EQ(rows[1001], (std::vector<std::string>{"Transfer / recovery", fatal}));
  // Nothing is left behind the outcome, so no late failure can add a row after the run has ended.
  EXPECT_EQ(h.window->channel()->queued(), 0u);
  // Folding failures into a count shortens only the list on screen. Retry still has all 50,000
  // entries, and the second run below is built with exactly these.
  EXPECT_EQ(h.window->transfer().failed_items().size(), failed.size());
  EXPECT_EQ(h.state_of(h.w().retry_btn), "normal");
  const std::vector<tk::Obj> ids = h.tcl().call({h.w().issues_tv, "children", ""}).to_list();
  h.tcl().call({h.w().issues_tv, "see", ids.back()});  // the picture shows the row counting the rest
  test_support::grab_window(h.tcl(), ".").save_png(test_support::artifact_path("transfer_many_failed.png"));

  h.engine->next = std::make_shared<FakeRun>();
  h.window->on_retry_failed();
  ASSERT_TRUE(h.until([&] { return h.state() == "complete"; }));
  EXPECT_EQ(h.engine->built_items, failed);
}

// Without a scripted answer the chooser counts as cancelled, so the first browse leaves the field
// alone. The second one has an answer and takes it, though the folder does not exist.
TEST_F(TransferWindow, TheFolderChooserTakesAChoiceAndACancelKeepsTheText) {
  const std::string before = tcl().get_string(AppWindow::kDestVar);
  window->on_browse();
  ASSERT_EQ(dialogs->calls.size(), 1u);
  EXPECT_EQ(dialogs->calls[0].folder.title, "Choose where your memories will live");
  // A folder that is yet to be created may be chosen.
  EXPECT_FALSE(dialogs->calls[0].folder.must_exist);
  EXPECT_EQ(dialogs->calls[0].folder.initial_dir, "");
  EXPECT_EQ(tcl().get_string(AppWindow::kDestVar), before);
  dialogs->folder_answers.push_back(std::string("/not/yet/there"));
  window->on_browse();
  EXPECT_EQ(tcl().get_string(AppWindow::kDestVar), "/not/yet/there");
  tcl().call({w().scan_btn, "invoke"});
  ASSERT_EQ(state(), "scanning");
  // Tries the keyboard shortcut and then the command itself while a scan runs. The call count
  // stays at the two earlier dialogs, so neither opened one.
  tcl().call({"event", "generate", ".", "<Control-o>"});
  window->on_browse();
  EXPECT_EQ(dialogs->calls.size(), 2u);
  // The held scan waits for its stop event, so it has to be stopped before the window can return
  // to idle.
  window->on_stop();
  ASSERT_TRUE(until([&] { return state() == "idle"; }));
}

TEST_F(TransferWindow, OpenActionsOpenOnlyTheExpectedKindOfLocation) {
  const char* missing = "This location does not exist yet. Complete a transfer first.";
  // An existing file with a suffix that desktops may launch. It must be refused as a destination
  // and never handed to the opener.
  const std::string file = scratch / "notes.desktop";
  std::ofstream(file) << "[Desktop Entry]";
  struct Case {
    std::string dest;
    std::optional<std::string> box;
  };
  const Case cases[] = {
      {"", missing},
      {scratch / "later", missing},
      {file, "This location is not a folder, so it was not opened."},
      {"  " + scratch.path() + "  ", std::nullopt},
  };
  // A case with a box must leave the opener untouched, and the case without one must open exactly
  // once. Blanks around the path are trimmed first, so "  /path  " opens /path.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    dialogs->calls.clear();
    opener->opened.clear();
    tcl().set_var(AppWindow::kDestVar, c.dest);
    window->open_destination();
    if (c.box) {
      ASSERT_EQ(dialogs->calls.size(), 1u);
      EXPECT_EQ(dialogs->calls[0].box.title, "Couldn\xe2\x80\x99t open this location");
      EXPECT_EQ(dialogs->calls[0].box.message, *c.box);
      EXPECT_TRUE(opener->opened.empty());
    } else {
      EXPECT_TRUE(dialogs->calls.empty());
      EXPECT_EQ(opener->opened, std::vector<std::string>{scratch.path()});
    }
  }
  dialogs->calls.clear();
  // No run has finished in this window, so there is no receipt path and the answer is the same as
  // for a missing folder.
  window->open_manifest();
  ASSERT_EQ(dialogs->calls.size(), 1u);
  EXPECT_EQ(dialogs->calls[0].box.message, missing);

  // A finished run whose receipt is that file.
  gui::event::TransferDone done;
  // Posting the outcome by hand gives the window a receipt path without running the engine.
  done.summary = core::TransferSummary{};
  done.manifest_path = file;
  window->post(std::move(done));
  window->pump_events();
  ASSERT_EQ(window->transfer().manifest_path(), file);
  // The receipt exists and is a regular file, so this time the request gets as far as the opener,
  // and the text it throws becomes the message of the box.
  opener->failure = "Could not start xdg-open: No such file or directory";
  window->open_manifest();
  EXPECT_EQ(dialogs->calls.back().box.message, "Could not start xdg-open: No such file or directory");
}

TEST_F(TransferWindow, IssueDetailsShowTheFirstSelectedRow) {
  // With nothing selected the command opens no box at all.
  window->show_issue_details();
  EXPECT_TRUE(dialogs->calls.empty());
  const std::string a = tcl().call({w().issues_tv, "insert", "", "end", "-values", tk::List{"IMG_1.JPG", "read failed"}}).str();
  const std::string b = tcl().call({w().issues_tv, "insert", "", "end", "-values", tk::List{"IMG_2.JPG", "gone"}}).str();
  // The rows are selected as b, a, but Tk returns a selection in tree order. The first selected
  // row is therefore a, the upper one.
  tcl().call({w().issues_tv, "selection", "set", tk::List{b, a}});
  window->show_issue_details();
  ASSERT_EQ(dialogs->calls.size(), 1u);
  EXPECT_EQ(dialogs->calls[0].box.title, "IMG_1.JPG");
  EXPECT_EQ(dialogs->calls[0].box.message, "read failed");
}

// A timer that keeps failing must keep being logged, yet only one box may be open at a time.
TEST_F(TransferWindow, AnErrorBoxIsNeverStackedByErrorsRaisedWhileItIsOpen) {
  bool ticking = true;
  std::function<void()> tick = [&] {
    if (!ticking) return;
    // Schedules the next tick before throwing, because nothing after the throw would run. That
    // keeps the errors coming while the box is open.
    tcl().after(5, tick);
    throw std::runtime_error("boom");
  };
  // Counts the logged errors by searching the activity text, moving one character past each hit to
  // find the next.
  auto count = [&] {
    const std::string text = activity();
    size_t n = 0;
    for (size_t at = text.find("Interface error: boom"); at != std::string::npos; at = text.find("Interface error: boom", at + 1)) ++n;
    return n;
  };
  // Runs while the scripted box is open. Four logged errors with a single recorded box show that
  // the later ones were logged but not stacked.
  dialogs->while_open = [&] {
    // The real box runs a nested loop: the drain and the failing timer go on under it.
    EXPECT_TRUE(until([&] { return count() >= 4; }));
    // Ends the chain: the next tick returns before it schedules another.
    ticking = false;
  };
  tcl().after(5, tick);
  ASSERT_TRUE(until([&] { return !ticking; }));
  EXPECT_EQ(dialogs->calls.size(), 1u);
  EXPECT_EQ(dialogs->calls[0].box.message, "boom\n\nDetails were added to the Activity tab and diagnostic log.");

  dialogs->while_open = nullptr;
  window->report_callback_exception(std::make_exception_ptr(std::runtime_error("")));
  ASSERT_EQ(dialogs->calls.size(), 2u);
  // rfind with position 0 matches only at the start, so this checks that an error without text
  // yields a message beginning directly with the blank line.
  EXPECT_EQ(dialogs->calls[1].box.message.rfind("\n\nDetails", 0), 0u);
  // The log line comes in with the event drain and not with the call above, so it has to be waited
  // for.
  ASSERT_TRUE(until([&] { return activity().find("Interface error: \n") != std::string::npos; }));
}

// Opens the dialog three times and closes it each time by another route. Every route must both
// remove the dialog and release the grab, or the main window would stay locked.
TEST_F(TransferWindow, TheLibraryHelpHoldsTheGrabUntilItIsClosed) {
  const std::string dialog = ".library_help";
  const std::string ok = dialog + ".body.buttons.ok";
  struct Close {
    const char* how;
    std::function<void(Harness&)> act;
  };
  const Close closes[] = {
      {"Got it", [&](Harness& h) { h.tcl().call({ok, "invoke"}); }},
      {"Escape",
       [&](Harness& h) {
         // Tk sends generated key events to the window that has the focus, so the focus must have
         // arrived before Escape is generated.
         h.tcl().call({"focus", "-force", ok});
         EXPECT_TRUE(h.until([&] { return h.tcl().call({"focus"}).str() == ok; }));
         h.tcl().call({"event", "generate", ok, "<Escape>"});
       }},
      {"window manager", [&](Harness& h) { h.tcl().call({"eval", h.tcl().call({"wm", "protocol", dialog, "WM_DELETE_WINDOW"})}); }},
  };
  for (const Close& c : closes) {
    SCOPED_TRACE(c.how);
    window->show_library_help();
    ASSERT_TRUE(until([&] { return tcl().call({"winfo", "viewable", dialog}).to_bool(); }));
    EXPECT_EQ(tcl().call({"wm", "title", dialog}).str(), "Why the file count can differ");
    EXPECT_EQ(tcl().call({"grab", "current"}).str(), dialog);
    EXPECT_EQ(tcl().call({"wm", "transient", dialog}).str(), ".");
    EXPECT_EQ(text(ok), "Got it");
    // The guide button opens a page but must leave the dialog standing. Pressed once per round, it
    // accounts for the three identical addresses checked after the loop.
    tcl().call({dialog + ".body.buttons.guide", "invoke"});
    EXPECT_TRUE(tcl().call({"winfo", "exists", dialog}).to_bool());
    c.act(*this);
    EXPECT_FALSE(tcl().call({"winfo", "exists", dialog}).to_bool());
    EXPECT_EQ(tcl().call({"grab", "current"}).str(), "");
  }
  EXPECT_EQ(opener->opened, std::vector<std::string>(3, AppWindow::kImportGuideUrl));
}

TEST_F(TransferWindow, ConnectionHelpSpeaksOfThisSystem) {
  window->show_help();
  ASSERT_EQ(dialogs->calls.size(), 1u);
  EXPECT_EQ(dialogs->calls[0].box.title, "Connect your iPhone or iPad");
  // Only the name of the service is looked for, so the rest of the wording may change freely.
  EXPECT_NE(dialogs->calls[0].box.message.find("usbmuxd"), std::string::npos);
}

// Under a process or memory limit the system may have no thread to give: while one lives, the run's
// coordinator thread cannot start.
struct NoCoordinatorThread {
  // The refusal is picked by thread name, so other threads still start. Being tied to a scope, it
  // is lifted even when a failed ASSERT leaves the test early.
  NoCoordinatorThread() { core::refuse_thread_starts_for_tests("transfer-coordinator"); }
  ~NoCoordinatorThread() { core::refuse_thread_starts_for_tests(""); }
};

// A run whose coordinator cannot start reports the failure and leaves the window as it was, usable and
// closable.
TEST_F(TransferWindow, ARunWhoseThreadCannotStartLeavesTheWindowUsableAndClosable) {
  // The texts before the attempt, kept so that the window can be shown to have gone back to
  // exactly what it displayed.
  const std::string status = text(w().status_label), detail = tcl().get_string(gui::StatusCard::kDetailVar);
  const std::string percent = text(w().percent_label);
  {
    NoCoordinatorThread refusal;
    // Pressed through the button rather than by calling on_transfer(), so the exception takes the
    // way of a real click: through the callback error report, into the box and the log.
    tcl().call({w().transfer_btn, "invoke"});
  }
  ASSERT_EQ(dialogs->calls.size(), 1u);
  EXPECT_EQ(dialogs->calls[0].box.title, "Something went wrong");
  EXPECT_EQ(dialogs->calls[0].box.message,
            "The system could not start another thread: Resource temporarily unavailable. Close some programs and "
            "try again.\n\nDetails were added to the Activity tab and diagnostic log.");
  EXPECT_EQ(state(), "idle");
  EXPECT_EQ(text(w().status_label), status);
  EXPECT_EQ(tcl().get_string(gui::StatusCard::kDetailVar), detail);
  EXPECT_EQ(text(w().percent_label), percent);
  EXPECT_EQ(state_of(w().transfer_btn), "normal");
  EXPECT_EQ(state_of(w().stop_btn), "disabled");
  // The coordinator never ran, so the engine was not asked to build anything.
  EXPECT_EQ(engine->builds.load(), 0);

  window->on_close();
  ASSERT_TRUE(until([&] { return destroyed(); }));
}

TEST_F(TransferWindow, ARunStartedAfterAThreadWasRefusedGoesThrough) {
  {
    NoCoordinatorThread refusal;
    tcl().call({w().transfer_btn, "invoke"});
  }
  // This box belongs to the refused attempt. The press below adds a build, and the total of 1
  // shows that the first press made none.
  ASSERT_EQ(dialogs->calls.size(), 1u);
  tcl().call({w().transfer_btn, "invoke"});
  ASSERT_TRUE(until([&] { return state() == "complete"; }));
  EXPECT_EQ(engine->builds.load(), 1);
  EXPECT_EQ(text(w().status_label), "Your memories are home.");
}

// ---- Close sequence ------------------------------------------------------------------------------------

TEST_F(TransferWindow, ClosingWhileIdleOrScanningDestroysAtOnceAndNoTimerFiresAfter) {
  for (const char* job : {"idle", "scanning"}) {
    SCOPED_TRACE(job);
    Harness h;
    const bool scanning = std::string(job) == "scanning";
    if (scanning) {
      h.tcl().call({h.w().scan_btn, "invoke"});
      // Waits until the scan callback has really been entered. Before that there is no stop event
      // whose setting could be checked after the close.
      ASSERT_TRUE(h.until([&] { return h.scan_stop() != nullptr; }));
      ASSERT_EQ(h.state(), "scanning");
    }
    bool fired = false;
    // A timer far in the future, which closing must cancel rather than leave pending.
    h.tcl().after(60'000, [&] { fired = true; });
    h.window->on_close();
    // Checked without pumping: the close finishes inside the call, even with a scan still running.
    EXPECT_TRUE(h.destroyed());
    // Looks from both sides: the wrapper's own count of pending timers and Tk's list of `after`
    // jobs.
    EXPECT_EQ(h.tcl().pending_timers(), 0u);
    EXPECT_TRUE(h.tcl().call({"after", "info"}).to_list().empty());
    const core::EventPtr scan_stop = h.scan_stop();
    // One line covers both cases. Idle: no scan ran, so the pointer is null and the left side is
    // false, like `scanning`. Scanning: the event exists and must have been set by the close.
    EXPECT_EQ(scan_stop != nullptr && scan_stop->is_set(), scanning);
    EXPECT_FALSE(fired);
  }
}

// A close during a run only asks for a stop. The window stays until the outcome is in, whether the
// engine was still being built or already copying.
TEST_F(TransferWindow, ClosingDuringATransferWaitsForItsOutcome) {
  for (bool preparing : {false, true}) {
    SCOPED_TRACE(preparing ? "preparing" : "copying");
    Harness h;
    Gate gate;
    auto building = core::make_event();
    gate.hold(*h.engine, core::TransferSummary{2, 0, 0, false, {}, 2});
    // Blocks inside the build, which keeps the window in "preparing". The same gate holds the
    // build and the later script, so one set() releases both.
    if (preparing) h.engine->on_build = [&] { building->set(), gate.open->wait(); };
    h.window->on_transfer();
    if (preparing) {
      ASSERT_TRUE(building->wait_for(60));
    } else {
      ASSERT_TRUE(h.until([&] { return h.state() == "copying"; }));
    }
    h.window->on_close();
    h.window->on_close();  // a second request changes nothing
    EXPECT_FALSE(h.destroyed());
    EXPECT_EQ(h.state(), "stopping");
    EXPECT_EQ(h.state_of(h.w().transfer_btn), "disabled");
    // During the build there is no run to stop yet, so the count is 0. While copying the stop goes
    // out at once, and the second close does not add another.
    EXPECT_EQ(h.engine->next->stops.load(), preparing ? 0 : 1);
    gate.open->set();
    ASSERT_TRUE(h.until([&] { return h.destroyed(); }));
    // Destroyed only once the outcome was applied (the run's end state, not "stopping").
    EXPECT_EQ(h.state(), "idle");
    // 1 in both cases: the stop asked for during the build was remembered and passed on once the
    // run existed.
    EXPECT_EQ(h.engine->next->stops.load(), 1);
    // The receipt is closed exactly once, in spite of the two close requests.
    EXPECT_EQ(h.engine->receipt->closes.load(), 1);
  }
}

// The colour of one pixel of a Tk photo.
picture_fixtures::Rgb photo_pixel(tk::Interp& tcl, const std::string& image, int x, int y) {
  // Tk answers with the red, green and blue values of the pixel as three separate numbers.
  const std::vector<std::string> rgb = tcl.call({image, "get", x, y}).to_strings();
  return {std::stoi(rgb.at(0)), std::stoi(rgb.at(1)), std::stoi(rgb.at(2))};
}

TEST_F(TransferWindow, SavedFilesReachTheLatestSavedPanelThroughTheLoader) {
  // Needed before the fixture picture below is made and saved.
  vips_runtime::ensure_started();
  const picture_fixtures::Rgb red{255, 0, 0}, blue{0, 0, 255};
  const std::string photo = scratch / "IMG_0001.JPG";
  picture_fixtures::save_jpeg(picture_fixtures::quadrant_picture(400, 300, {0, 0, 255}, {255, 0, 0}).get(), photo);
  Gate gate;
  // Holding the run keeps its callbacks in use, so the test can report saved files one at a time.
  gate.hold(*engine, core::TransferSummary{2, 0, 0, false, {}, 2});
  window->on_transfer();
  ASSERT_TRUE(until([&] { return state() == "copying"; }));
  auto saved = [&](const std::string& local_path) { engine->next->callbacks.success(core::SavedFile{1, "/DCIM/x", local_path, 1}); };

  // A video gets no preview: its glyph and name show. A file named ".mov" is one too, as the scan counted it.
  for (const std::string name : {".mov", "CLIP.MOV"}) {
    // Only the name matters here: neither video file is ever created on disk.
    saved(scratch / name);
    ASSERT_TRUE(until([&] { return text(w().thumbnail_name) == name; })) << name;
    EXPECT_EQ(text(w().thumbnail_label), "\xe2\x96\xb6") << name;
    EXPECT_EQ(tcl().call({w().thumbnail_label, "cget", "-image"}).str(), "") << name;
  }

  // A photo is decoded on the loader's thread and shown, fitted to the panel, the right way up.
  const auto label_width = [&] { return tcl().call({"winfo", "width", w().thumbnail_label}).to_int(); };
  ASSERT_TRUE(until([&] { return label_width() > 1; }));  // laid out, so the picture fits its real size
  saved(photo);
  ASSERT_TRUE(until([&] { return !tcl().call({w().thumbnail_label, "cget", "-image"}).str().empty(); }));
  EXPECT_EQ(text(w().thumbnail_name), "IMG_0001.JPG");
  const auto kept = window->library().preview();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->height, 112);
  // The 400 x 300 photo is fitted to a height of 112, and 112 * 400 / 300 = 149.3, hence 149 with
  // one pixel of tolerance for rounding.
  EXPECT_NEAR(kept->width, 149, 1);
  const std::string image = tcl().call({w().thumbnail_label, "cget", "-image"}).str();
  const int width = static_cast<int>(tcl().call({"image", "width", image}).to_int());
  const int height = static_cast<int>(tcl().call({"image", "height", image}).to_int());
  ASSERT_GT(width, 0);
  ASSERT_GT(height, 0);
  // The shown image may be smaller than the kept preview, as it is also fitted to the label's
  // current width, but it must never be enlarged.
  EXPECT_LE(width, kept->width);
  EXPECT_LE(height, kept->height);
  EXPECT_LE(width, label_width());
  // The shape must stay 4:3 after both scalings. The tolerance absorbs the rounding of width and
  // height to whole pixels.
  EXPECT_NEAR(width * 3.0 / height, 4.0, 0.1);
  // Two opposite corners, sampled just inside the edge. Turned upside down, the picture would have
  // these two colours swapped.
  EXPECT_TRUE(picture_fixtures::near(photo_pixel(tcl(), image, 1, 1), red));
  EXPECT_TRUE(picture_fixtures::near(photo_pixel(tcl(), image, width - 2, height - 2), blue));

  gate.open->set();
  ASSERT_TRUE(until([&] { return state() == "complete"; }));
}

// Keeps a decode blocked while the run finishes, the window closes and the object is freed, then
// lets it return a picture that no one may receive.
TEST_F(TransferWindow, ADecodeUnderWayAtDestroyNeverReachesTheFreedWindow) {
  auto started = core::make_event();
  auto release = core::make_event();
  // Shared, so that the decoder can count on its own thread and the test can still read the count
  // after the decoder is gone.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Set when the loader's decoder is released: its thread has ended and nothing holds the loader.
  struct Released {
    std::shared_ptr<core::Event> event = core::make_event();
    ~Released() { event->set(); }
  };
  auto token = std::make_shared<Released>();
  // Keeps the event but not the token, so the test can wait for the token's end without prolonging
  // its life.
  const std::shared_ptr<core::Event> decoder_released = token->event;
  Harness h([started, release, calls, token](const std::string&) -> std::optional<thumbnails::Picture> {
    ++*calls;
    started->set();
    release->wait();
    return thumbnails::Picture{1, 1, {10, 20, 30}};
  });
  // From here on only copies of the decoder hold the token. Without this reset its destructor
  // could not run before the wait at the end.
  token.reset();
  Gate gate;
  gate.hold(*h.engine, core::TransferSummary{1, 0, 0, false, {}, 1});
  h.window->on_transfer();
  ASSERT_TRUE(h.until([&] { return h.state() == "copying"; }));
  h.engine->next->callbacks.success(core::SavedFile{1, "/DCIM/x", h.scratch / "IMG_0001.JPG", 1});
  ASSERT_TRUE(started->wait_for(60));
  gate.open->set();
  // The run can complete although the decode is still blocked: the preview does not hold up the
  // outcome.
  ASSERT_TRUE(h.until([&] { return h.state() == "complete"; }));

  // Keeps the channel alive beyond the window, so its contents can be examined at the end.
  const std::shared_ptr<gui::EventChannel> channel = h.window->channel();
  h.window->on_close();
  ASSERT_TRUE(h.until([&] { return h.destroyed(); }));
  h.window.reset();
  // The transfer's success callback outlives the window: a late saved file asks for nothing.
  h.engine->next->callbacks.success(core::SavedFile{1, "/DCIM/y", h.scratch / "IMG_0002.JPG", 1});
  // Drops the callbacks, so nothing they hold can put off the release of the decoder.
  h.engine->next->callbacks = {};
  release->set();
  // Waiting for the release, not merely for the decoder to return, makes the two checks below
  // final: no later step of the loader can change them.
  ASSERT_TRUE(decoder_released->wait_for(60));
  // Only the first photo was decoded. The one reported after the window was gone did not start a
  // second decode.
  EXPECT_EQ(calls->load(), 1);
  EXPECT_TRUE(channel->take_latest().empty());  // the discarded picture was never posted
}

TEST(TransferWindowScreenshot, LibraryHelp) {
  // Declared before the Harness, so the display exists before the window is created and outlasts
  // it.
  test_support::PrivateDisplay display;
  Harness h;
  h.window->show_library_help();
  test_support::Screenshot shot = test_support::grab_window(h.tcl(), ".library_help");
  shot.save_png(test_support::artifact_path("library_help.png"));
  // A coarse check that the dialog was really laid out. The saved picture is there to be looked at
  // and is not compared with anything.
  EXPECT_GT(shot.width, 400);
}

}  // namespace

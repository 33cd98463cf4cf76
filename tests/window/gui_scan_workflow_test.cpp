// The scan workflow on a real Tk window with a scripted scanner and presence monitor: what a person
// sees at each outcome, Stop, filter changes, presence reports, the Library list and the storage box.
#include <gtest/gtest.h>

#include "gui_scan_workflow_support.h"
#include "scratch.h"
#include "window/library_page.h"
#include "window/scan_view.h"
#include "window/status_card.h"
#include "window/storage_box.h"
#include "window/texts.h"
#include "window/theme_seam.h"
#include "window/transfer_session.h"
#include "window_widgets.h"

namespace {

using namespace scan_workflow_test;
namespace event = gui::event;

// The UTF-8 bytes of a filled circle and two spaces, which stand before the device line's text.
// The tests compare the whole label, so they put this prefix in front of each expected line.
const std::string kDot = "\xe2\x97\x8f  ";

// The window is built in Harness's constructor, and GoogleTest makes a new fixture object for each
// test, so no scan result, dialog call or monitor count carries over between tests. The display is
// chosen once per suite, before the first of those windows exists.
class ScanWorkflow : public ::testing::Test, public Harness {
 protected:
  static void SetUpTestSuite() { test_support::use_test_display(); }
};

// Each case has a window of its own.
class ScanOutcomes : public ::testing::Test {
 protected:
  // Needed here too: this fixture has no Harness base, but its test body builds windows itself,
  // and the display must be chosen before the first one.
  static void SetUpTestSuite() { test_support::use_test_display(); }
};

// Runs one scan per table row and compares the whole visible state afterwards. Rows with
// stop_during_scan are held inside the scanner until Stop is pressed; the others run straight
// through to their outcome.
TEST_F(ScanOutcomes, EachOutcomeShowsItsTextsColoursTabAndControls) {
  struct Case {
    const char* what;
    Outcome outcome;
    bool stop_during_scan;
    const char *status, *detail, *device;
    std::string_view colour;
    bool issues_tab;
    const char* activity;  // the last Activity line's text
    bool transfer_enabled;
    std::vector<std::string> metrics;  // PHOTOS, VIDEOS, LIBRARY SIZE
  };
  // Counts the scan reported while it ran: only a finished scan's own figures may stay in the cards.
  const core::MediaCounts partial{906, 900, 6};
  // Wraps an outcome so that it first reports the partial counts, as a scan in progress would. The
  // wrapped outcome is copied, but partial is captured by reference, so it has to stay declared
  // outside the case loop.
  auto counted = [&](Outcome outcome) -> Outcome {
    return [&partial, outcome](const gui::ScanLog& log, const gui::ScanStats& stats,
                               const core::EventPtr& stop) {
      // These figures differ from the final ones on purpose. If a failed scan left them in place,
      // the cards would show 900 and 6 instead of dashes; after the successful scan they must give
      // way to 1 and 1.
      stats(partial, 5'000'000);
      return outcome(log, stats, stop);
    };
  };
  const std::string dash = "\xe2\x80\x94";
  const std::vector<std::string> dashes{dash, dash, dash};
  // One photo and one video, by their extensions. Together they are 2,000,000 + 3,000,000 =
  // 5,000,000 bytes, which divided by 1,048,576 is about 4.77, hence the "4.8 MB" in the expected
  // Activity text.
  const auto two = phone_result({{"/DCIM/100APPLE/IMG_0001.HEIC", 2'000'000}, {"/DCIM/100APPLE/IMG_0002.MOV", 3'000'000}});
  // Both error rows expect the same status, detail and device line and differ in the reported
  // message: a ScanError's own text is shown, while a thrown int carries no text and becomes
  // "unknown error". Both rows that press Stop expect identical texts, whether the scanner throws
  // or returns files.
  const Case cases[] = {
      {"result", counted([&](auto&, auto&, auto&) { return two; }), false, "Your memories are ready to move.",
       "Scan complete \xc2\xb7 2 files available on this device. Photos may show additional cloud-only items.",
       "Ada's iPhone \xc2\xb7 USB \xc2\xb7 Connected", gui::kConnectedColour, false, "Scan complete: 2 files, 4.8 MB.",
       true, {"1", "1", utils::human_size(5'000'000)}},
      {"nothing selected", counted([&](auto&, auto&, auto&) { return phone_result({}); }), false,
       "No matching files found.",
       "Try All media with no date filters. Files must be stored on your device to appear.",
       "Ada's iPhone \xc2\xb7 USB \xc2\xb7 Connected", gui::kConnectedColour, false, "Scan complete: 0 files, 0 B.",
       false, {"0", "0", utils::human_size(0)}},
      {"scan error",
       counted([](auto&, auto&, auto&) -> core::ScanResult { throw core::ScanError("No iPhone was found. Connect it."); }),
       false,
       "We couldn\xe2\x80\x99t finish the scan.",
       "Check the cable, unlock your device and tap Trust, then scan again. See Needs attention for details.",
       "Connection needs attention", gui::theme::MUTED, true, "No iPhone was found. Connect it.", false, dashes},
      {"job dies of an unexpected error", counted([](auto&, auto&, auto&) -> core::ScanResult { throw 42; }), false,
       "We couldn\xe2\x80\x99t finish the scan.",
       "Check the cable, unlock your device and tap Trust, then scan again. See Needs attention for details.",
       "Connection needs attention", gui::theme::MUTED, true, "unknown error", false, dashes},
      {"cancelled by Stop",
       [](auto&, auto&, const core::EventPtr&) -> core::ScanResult { throw core::ScanCancelled(); }, true,
       "Scan stopped.", "You can scan again whenever you\xe2\x80\x99re ready.", "Ready to connect", gui::theme::ACCENT,
       false, nullptr, false, dashes},
      // The scanner found everything, but Stop came before the job read its stop event: stopped wins.
      {"result after Stop", [&](auto&, auto&, auto&) { return two; }, true, "Scan stopped.",
       "You can scan again whenever you\xe2\x80\x99re ready.", "Ready to connect", gui::theme::ACCENT, false, nullptr,
       false, dashes},
  };
  // A new Harness for each row keeps the counts exact: the single issue row and the single monitor
  // clear checked below belong to this scan alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.set_outcome(c.outcome);
    // Must come before the click. Otherwise the scan could finish before Stop is pressed, and the
    // row would test an ordinary result.
    if (c.stop_during_scan) h.scanner->hold();
    h.tcl().call({h.w().scan_btn, "invoke"});
    if (c.stop_during_scan) {
      // The fake counts the call before it starts to wait, so a count of 1 means the scan thread
      // has reached the scanner. Nothing releases the hold in this test; the wait ends when the
      // scanner sees its stop event, which it looks at about every 20 ms.
      ASSERT_TRUE(h.wait_for([&] { return h.scan_calls() == 1; }));
      // The live counts of the scan so far reach the cards before Stop.
      h.window->post(event::ScanStats{partial, 5'000'000});
      // Proves that the photo count of 900 really was on the card, so the dashes expected at the
      // end show a reset and not a card that was never filled.
      ASSERT_TRUE(h.wait_for([&] { return h.text(h.w().metric_values[0]) == "900"; }));
      h.tcl().call({h.w().stop_btn, "invoke"});
      // Checked right after the click, with no waiting in between: pressing Stop must itself
      // change the state and the status text, before the scan thread has reported its end.
      EXPECT_EQ(h.state(), "stopping");
      EXPECT_EQ(h.text(h.w().status_label), "Stopping safely\xe2\x80\xa6");
      EXPECT_EQ(h.state_of(h.w().scan_btn), "disabled");
    }
    ASSERT_TRUE(h.wait_for([&] { return h.state() == "idle"; }));
    // The state can be idle while further events are still queued, so the channel gets time to
    // empty before the labels, the log and the lists are read.
    h.wait_for([&] { return h.window->channel()->queued() == 0; });
    EXPECT_EQ(h.text(h.w().status_label), c.status);
    EXPECT_EQ(h.var(gui::StatusCard::kDetailVar), c.detail);
    EXPECT_EQ(h.text(h.w().device_label), kDot + c.device);
    EXPECT_EQ(h.cget(h.w().device_label, "-foreground"), c.colour);
    // An empty percent label and a determinate bar show that the busy display of the scan
    // ("Scanning" and a moving bar) was taken down, whichever way the scan ended.
    EXPECT_EQ(h.text(h.w().percent_label), "");
    EXPECT_EQ(h.cget(h.w().progress, "-mode"), "determinate");
    std::vector<std::string> metrics;
    for (const std::string& value : h.w().metric_values) metrics.push_back(h.text(value));
    EXPECT_EQ(metrics, c.metrics);
    EXPECT_EQ(h.state_of(h.w().scan_btn), "normal");
    EXPECT_EQ(h.state_of(h.w().transfer_btn), c.transfer_enabled ? "normal" : "disabled");
    EXPECT_EQ(h.selected_tab(), c.issues_tab ? h.w().issues_tab : h.w().files_tab);
    if (c.activity) {
      // Looks for the text anywhere in the log, so timestamps or other lines around it would not
      // matter. Rows with a null text skip the check.
      const std::string log = h.activity();
      EXPECT_NE(log.find(c.activity), std::string::npos) << log;
    }
    if (c.issues_tab) {
      // The issue row repeats the message expected in the log, so a row with issues_tab set must
      // also give an activity text; a null one could not be turned into a string here.
      std::vector<std::string> issues = h.rows(h.w().issues_tv);
      ASSERT_EQ(issues.size(), 1u);
      EXPECT_EQ(h.row_values(h.w().issues_tv, issues[0]), (std::vector<std::string>{"Device scan", c.activity}));
      EXPECT_EQ(h.text(h.w().issues_caption), "The scan could not finish. Your files are unchanged.");
    }
    if (c.stop_during_scan) {
      // A stopped scan shows nothing of what it may have found.
      EXPECT_TRUE(h.window->scanned_files().empty());
      EXPECT_EQ(h.window->scanned_device(), core::DeviceInfo{});
      EXPECT_TRUE(h.rows(h.w().files_tv).empty());
    }
    // The monitor watches only after a success; it was cleared at the start.
    EXPECT_EQ(h.monitor->clears, 1);
    // The device text marks the successful rows, including the one with no files: an empty result
    // still starts a watch. The std::string is needed to compare characters, as two char pointers
    // would be compared by address.
    EXPECT_EQ(h.monitor->watched.size(), c.device == std::string("Ada's iPhone \xc2\xb7 USB \xc2\xb7 Connected") ? 1u : 0u);
  }
}

// Follows one result into each place that shows it: device line, monitor, cards, storage box, list
// and caption. The 24-letter name is there to be cut: the device line is expected to keep its
// first 18 letters, A to R.
TEST_F(ScanWorkflow, ASuccessfulScanFillsTheCardsStorageAndListAndWatchesTheDevice) {
  auto result = phone_result({{"/DCIM/100APPLE/IMG_0001.HEIC", 2'345'678}, {"/DCIM/IMG_0002.MOV", 1000}},
                             "ABCDEFGHIJKLMNOPQRSTUVWX");
  // The label shows this value as "Wi-Fi", but the monitor must be given the raw "Network"
  // together with the device's identifier.
  result.device.ConnectionType = "Network";
  returns(result);
  scan_and_wait();
  EXPECT_EQ(text(w().device_label), kDot + "ABCDEFGHIJKLMNOPQR \xc2\xb7 Wi-Fi \xc2\xb7 Connected");
  ASSERT_EQ(monitor->watched.size(), 1u);
  EXPECT_EQ(monitor->watched[0], (std::pair<std::string, std::string>{"00008110-001A2B3C4D5E6F00", "Network"}));
  EXPECT_EQ(text(w().metric_values[0]), "1");
  EXPECT_EQ(text(w().metric_values[1]), "1");
  // The sum of both files: 2,345,678 + 1,000 = 2,346,678 bytes.
  EXPECT_EQ(text(w().metric_values[2]), utils::human_size(2'346'678));
  // The storage figures are in decimal gigabytes: 45,600,000,000 bytes used of 128,000,000,000
  // read as 45.6 of 128.0. The bar's fraction below is the same ratio, 45.6 / 128 = 0.35625.
  EXPECT_EQ(var(gui::StorageBox::kStorageVar), "45.6 of 128.0 GB used\n82.4 GB free");
  EXPECT_EQ(var(gui::StorageBox::kDeviceDetailVar), "iOS 17.4  \xc2\xb7  81% battery");
  EXPECT_DOUBLE_EQ(window->storage().fraction(), 0.35625);
  std::vector<std::string> items = rows(w().files_tv);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(row_values(w().files_tv, items[0]),
            (std::vector<std::string>{"IMG_0001.HEIC", "100APPLE", utils::human_size(2'345'678)}));
  // The first file shows just its folder name, "100APPLE". A file lying directly in /DCIM has no
  // such subfolder, so its folder column shows the path "/DCIM".
  EXPECT_EQ(row_values(w().files_tv, items[1])[1], "/DCIM");
  EXPECT_EQ(text(w().preview_caption), "2 files ready  \xc2\xb7  Originals stay on your device.");
  EXPECT_EQ(window->scanned_files(), result.files);
  // The window follows the watch it started: a report of the generation that watch returned is applied.
  apply(event::Plugwatch{{monitor->generation, std::nullopt}});
  EXPECT_EQ(text(w().device_label), kDot + "Checking connection\xe2\x80\xa6");
}

// Fills the window with remains of earlier work, starts a scan that is held, and checks that the
// start cleared them. It then tries to disturb the running scan, and at the end checks that the
// scanner was called once.
TEST_F(ScanWorkflow, WhileScanningTheWindowIsResetBusyAndDeaf) {
  // Leftovers of an earlier job that the start clears.
  tcl().call({w().issues_tv, "insert", "", "end", "-values", tk::List{"old.JPG", "old"}});
  // A finished transfer with one failed file, which gives the window a failed item to forget.
  // pump_events applies the event at once, without waiting for the timer.
  event::TransferDone done;
  done.summary = core::TransferSummary{0, 0, 1, false, {}, 1};
  done.failed = {{"/DCIM/old.JPG", 1}};
  window->post(std::move(done));
  window->pump_events();
  // Without this check, the later expectation that the failed items are empty would also hold if
  // the event had never been applied.
  ASSERT_EQ(window->transfer().failed_items().size(), 1u);
  scanner->hold();
  set_outcome([](auto&, const gui::ScanStats& stats, auto&) {
    stats({1500, 1200, 300}, 1'000'000);
    return phone_result({});
  });
  tcl().call({w().scan_btn, "invoke"});
  ASSERT_TRUE(wait_for([&] { return scan_calls() == 1; }));
  EXPECT_EQ(state(), "scanning");
  EXPECT_EQ(text(w().status_label), "Discovering your library\xe2\x80\xa6");
  EXPECT_EQ(var(gui::StatusCard::kDetailVar), "Keep your device unlocked. Large libraries can take a little longer.");
  EXPECT_EQ(text(w().percent_label), "Scanning");
  EXPECT_EQ(cget(w().progress, "-mode"), "indeterminate");
  EXPECT_EQ(text(w().device_label), kDot + "Connecting\xe2\x80\xa6");
  EXPECT_EQ(cget(w().device_label, "-foreground"), gui::theme::ACCENT);
  EXPECT_EQ(text(w().preview_caption), "Filters changed. Scan again to refresh your library.");
  EXPECT_EQ(var(gui::StorageBox::kStorageVar), "Storage available after scan");
  EXPECT_TRUE(rows(w().issues_tv).empty());
  EXPECT_EQ(text(w().issues_caption), "No issues to report.");
  EXPECT_TRUE(window->transfer().failed_items().empty());
  EXPECT_EQ(state_of(w().scan_btn), "disabled");
  EXPECT_EQ(state_of(w().stop_btn), "normal");

  // Scan, Ctrl+R and filter changes during the scan change nothing.
  window->on_scan();
  tcl().call({"event", "generate", ".", "<Control-r>"});
  window->invalidate_scan();
  EXPECT_EQ(text(w().status_label), "Discovering your library\xe2\x80\xa6");
  EXPECT_EQ(state(), "scanning");

  scanner->release();
  ASSERT_TRUE(wait_for([&] { return state() == "idle"; }));
  // Counted after the scan has ended, so a second scan started by the calls above would show up
  // here.
  EXPECT_EQ(scan_calls(), 1);
}

// No outcome is set, so after release() the fake returns an empty result. The counts come from the
// posted event alone, and the hold keeps the scan running while they are checked.
TEST_F(ScanWorkflow, LiveCountsReachTheCardsWhileScanning) {
  scanner->hold();
  tcl().call({w().scan_btn, "invoke"});
  ASSERT_TRUE(wait_for([&] { return scan_calls() == 1; }));
  // The counts are the total, the photos and the videos: 1,500 = 1,200 + 300. The total has no
  // card of its own; the cards show photos, videos and bytes.
  window->post(event::ScanStats{{1500, 1200, 300}, 5'000'000});
  ASSERT_TRUE(wait_for([&] { return text(w().metric_values[0]) == "1,200"; }));
  EXPECT_EQ(text(w().metric_values[1]), "300");
  EXPECT_EQ(text(w().metric_values[2]), utils::human_size(5'000'000));
  scanner->release();
  ASSERT_TRUE(wait_for([&] { return state() == "idle"; }));
}

// Sets the variables behind the filter boxes and then reads the filter that reached the scanner.
// The texts must arrive converted: "Photos" as the kind "photos", "2023" as the number 2023 and
// "03" as 3.
TEST_F(ScanWorkflow, FilterChoicesBecomeTheJobsFilter) {
  tcl().set_var(gui::AppWindow::kTypeVar, "Photos");
  tcl().set_var(gui::AppWindow::kYearVar, "2023");
  tcl().set_var(gui::AppWindow::kMonthVar, "03");
  scan_and_wait();
  // The scan thread writes last_filter under this mutex, so the test reads it under the same one.
  std::lock_guard<std::mutex> lock(scanner->mutex);
  ASSERT_TRUE(scanner->last_filter.has_value());
  const auto* filter = std::get_if<rollsift::MediaFilter>(&*scanner->last_filter);
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->kind(), "photos");
  EXPECT_EQ(filter->year(), 2023);
  EXPECT_EQ(filter->month(), 3);
}

// Starts from a good scan so that there is something to lose. The filter has to be built before
// the window is reset for a new scan; in the opposite order, the caption, device line and rows
// compared below would already be gone.
TEST_F(ScanWorkflow, AFilterThatCannotBeMadeIsReportedAndChangesNothing) {
  returns(phone_result(numbered_files(3)));
  scan_and_wait();
  const std::string caption = text(w().preview_caption);
  const std::string device = text(w().device_label);
  tcl().set_var(gui::AppWindow::kYearVar, "next year");
  tcl().call({w().scan_btn, "invoke"});
  // The click itself opens the scripted dialog, so nothing needs to be waited for. The scanner's
  // count stays at 1, the call of the first scan.
  ASSERT_EQ(dialogs->calls.size(), 1u);
  EXPECT_EQ(dialogs->calls[0].box.title, "Something went wrong");
  EXPECT_EQ(scan_calls(), 1);
  EXPECT_EQ(state(), "idle");
  EXPECT_EQ(text(w().preview_caption), caption);
  EXPECT_EQ(text(w().device_label), device);
  EXPECT_EQ(rows(w().files_tv).size(), 3u);
  EXPECT_EQ(window->scanned_files().size(), 3u);
}

// A filter change makes the file list out of date, but not what is known of the device. The rows,
// cards and Transfer button are therefore reset, while the device line and storage text stay.
TEST_F(ScanWorkflow, AFilterChangeAfterAScanDropsTheResultButKeepsTheDevice) {
  returns(phone_result(numbered_files(3)));
  scan_and_wait();
  EXPECT_EQ(state_of(w().transfer_btn), "normal");
  const std::string device = text(w().device_label);
  // The year box is found by its position, index 3, in inputs(). If the order of the inputs
  // changes, this index has to change with it.
  const std::string year_combo = window->inputs()[3].first;
  tcl().set_var(gui::AppWindow::kYearVar, "2021");
  // Setting the variable from code does not raise the event that a choice in the box raises, so
  // the test generates it to reach the window's handler.
  tcl().call({"event", "generate", year_combo, "<<ComboboxSelected>>"});
  EXPECT_TRUE(rows(w().files_tv).empty());
  for (const std::string& value : w().metric_values) EXPECT_EQ(text(value), "\xe2\x80\x94");
  EXPECT_EQ(text(w().preview_caption), "Filters changed. Scan again to refresh your library.");
  EXPECT_EQ(text(w().status_label), "Find the memories you want.");
  EXPECT_EQ(var(gui::StatusCard::kDetailVar), "Your filters are ready. Scan your device to see matching files.");
  EXPECT_EQ(text(w().device_label), device);
  EXPECT_EQ(var(gui::StorageBox::kStorageVar), "45.6 of 128.0 GB used\n82.4 GB free");
  EXPECT_EQ(state_of(w().transfer_btn), "disabled");
}

// ---- Presence ---------------------------------------------------------------------------------------

TEST_F(ScanWorkflow, PresenceReportsOfTheCurrentGenerationMoveTheDeviceLine) {
  // The steps below share this one scan, and each builds on the state the step before left. The
  // three rows must survive all of them: an unconfirmed connection disables Transfer but does not
  // drop the result.
  returns(phone_result(numbered_files(3)));
  scan_and_wait();
  const std::int64_t gen = monitor->generation;  // the watch's
  struct Step {
    const char* what;
    std::int64_t generation;
    std::optional<bool> present;
    const char* line;
    std::string_view colour;
    bool unavailable;
  };
  const std::string connected = "Ada's iPhone \xc2\xb7 USB \xc2\xb7 Connected";
  // A stale report must leave the previous step's line alone. The two stale steps use gen - 1 and
  // gen + 1, so the generation has to match exactly; a higher number is not accepted either. A
  // matching true report brings the connected line back without a new scan.
  const Step steps[] = {
      {"stale none", gen - 1, std::nullopt, connected.c_str(), gui::kConnectedColour, false},
      {"none", gen, std::nullopt, "Checking connection\xe2\x80\xa6", gui::kUnconfirmedColour, true},
      {"stale true", gen + 1, true, "Checking connection\xe2\x80\xa6", gui::kUnconfirmedColour, true},
      {"true", gen, true, connected.c_str(), gui::kConnectedColour, false},
      {"true again", gen, true, connected.c_str(), gui::kConnectedColour, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    apply(event::Plugwatch{{s.generation, s.present}});
    EXPECT_EQ(text(w().device_label), kDot + s.line);
    EXPECT_EQ(cget(w().device_label, "-foreground"), s.colour);
    EXPECT_EQ(window->device_unavailable(), s.unavailable);
    EXPECT_EQ(state_of(w().transfer_btn), s.unavailable ? "disabled" : "normal");
    EXPECT_EQ(rows(w().files_tv).size(), 3u);
  }
}

// With 250 files the first 100 rows are inserted at once and 150 wait for timers. The disconnect
// arrives in between, so the test also shows that waiting batches cannot refill a list that was
// cleared.
TEST_F(ScanWorkflow, ADisconnectWhileIdleDropsTheResultAndLaterReportsAreIgnored) {
  returns(phone_result(numbered_files(250)));
  tcl().call({w().scan_btn, "invoke"});
  ASSERT_TRUE(wait_for([&] { return state() == "idle"; }));
  const std::int64_t gen = monitor->generation;  // the watch's
  // Batches of the list are still pending when the device goes.
  apply(event::Plugwatch{{gen, false}});
  // Gives any batch left over the chance to run before the list is checked; without this, rows
  // added late would go unnoticed.
  settle();
  EXPECT_TRUE(rows(w().files_tv).empty());
  EXPECT_TRUE(window->scanned_files().empty());
  EXPECT_EQ(window->scanned_device(), core::DeviceInfo{});
  EXPECT_TRUE(window->device_unavailable());
  // One clear from the start of the scan and one from the disconnect.
  EXPECT_EQ(monitor->clears, 2);
  // A disconnect sets the cards to zero, unlike a filter change or a failed scan, which set them
  // to dashes.
  EXPECT_EQ(text(w().metric_values[0]), "0");
  EXPECT_EQ(text(w().metric_values[1]), "0");
  EXPECT_EQ(text(w().metric_values[2]), utils::human_size(0));
  EXPECT_EQ(var(gui::StorageBox::kStorageVar), "Connect your device\nto see its storage");
  EXPECT_EQ(var(gui::StorageBox::kDeviceDetailVar), "Device disconnected");
  EXPECT_DOUBLE_EQ(window->storage().fraction(), 0.0);
  EXPECT_TRUE(tcl().call({w().storage_canvas, "find", "all"}).to_list().empty());
  EXPECT_EQ(text(w().preview_caption), "Device disconnected \xc2\xb7 Scan again after reconnecting.");
  EXPECT_EQ(text(w().device_label), kDot + "Device disconnected");
  EXPECT_EQ(cget(w().device_label, "-foreground"), gui::kUnconfirmedColour);
  EXPECT_EQ(state(), "idle");
  EXPECT_EQ(text(w().status_label), "Your device was disconnected.");
  EXPECT_EQ(var(gui::StatusCard::kDetailVar),
            "Reconnect, unlock your device, and scan again. Saved files and recovery records are safe.");
  EXPECT_NE(activity().find("The scanned device connection was lost. Reconnect and scan again; saved files are kept."),
            std::string::npos);
  EXPECT_EQ(state_of(w().transfer_btn), "disabled");

  // A true report is ignored, of the old generation or of the one the monitor's clear returned: scan
  // again.
  for (const std::int64_t generation : {gen, monitor->generation}) {
    SCOPED_TRACE(generation);
    apply(event::Plugwatch{{generation, true}});
    EXPECT_EQ(text(w().device_label), kDot + "Device disconnected");
  }
}

// The device going while a run copies or is paused stops the run through Stop's own path, telling it
// why; when the run has ended, the window says that the device was disconnected, paused or not.
TEST_F(ScanWorkflow, ADisconnectWhileBusyStopsTheJobAndTheRunEndsSayingSo) {
  test_support::ScratchDir dest("varnelo-dest");
  tcl().set_var(gui::AppWindow::kDestVar, dest.path());
  // Both rounds use the same window, so the second one also shows that a new scan and transfer
  // work after a disconnect.
  for (const bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused" : "copying");
    returns(phone_result(numbered_files(3)));
    scan_and_wait();
    // A transfer of the scanned files is running, held until the test lets it end.
    auto release = core::make_event();
    // A new run for each round, so its stop counters start from zero and the checks for exactly 1
    // hold in the second round too.
    engine->next = std::make_shared<test_support::FakeRun>();
    // The script blocks until the test sets release, which keeps the run in its stopping state
    // long enough to be examined. Its summary reports a stopped run only if a stop really reached
    // it.
    engine->next->script = [release](test_support::FakeRun& run) {
      release->wait();
      return core::TransferSummary{1, 0, 0, run.stops > 0, {}, 3};
    };
    tcl().call({w().transfer_btn, "invoke"});
    ASSERT_TRUE(wait_for([&] { return state() == "copying"; }));
    if (paused) {
      tcl().call({w().pause_btn, "invoke"});
      ASSERT_EQ(state(), "paused");
    }
    apply(event::Plugwatch{{monitor->generation, false}});
    // Both counters at 1 mean a single stop that carried the reason, not an ordinary stop followed
    // by a second one for the lost device.
    EXPECT_EQ(engine->next->stops.load(), 1);
    EXPECT_EQ(engine->next->device_gone_stops.load(), 1);
    EXPECT_EQ(state(), "stopping");
    EXPECT_EQ(text(w().status_label), "Stopping safely\xe2\x80\xa6");
    EXPECT_EQ(text(w().device_label), kDot + "Device disconnected");
    EXPECT_TRUE(rows(w().files_tv).empty());
    EXPECT_NE(activity().find("The scanned device connection was lost."), std::string::npos);
    // Set only after the stopping state has been checked; the run cannot end before this, so those
    // checks do not race with its end.
    release->set();
    ASSERT_TRUE(wait_for([&] { return state() == "idle"; }));
    EXPECT_EQ(text(w().status_label), "Your device was disconnected.");
    EXPECT_EQ(var(gui::StatusCard::kDetailVar),
              "Reconnect, unlock your device, and scan again. Saved files and recovery records are safe.");
    EXPECT_EQ(text(w().percent_label), "Stopped");
    EXPECT_EQ(text(w().device_label), kDot + "Device disconnected");
  }
}

// Covers two moments when a disconnect report must do nothing, although its generation is current:
// before any scan has given a result, and while a close is waiting for the run to end.
TEST_F(ScanWorkflow, ReportsAreIgnoredWhileClosingOrWithoutAScanResult) {
  // No scan result yet.
  apply(event::Plugwatch{{monitor->generation, false}});
  EXPECT_EQ(text(w().device_label), kDot + "Ready to connect");
  returns(phone_result(numbered_files(1)));
  scan_and_wait();
  // A close waits for the run it stopped: the device going meanwhile changes nothing.
  auto release = core::make_event();
  // The script must be in place before Transfer is pressed. It holds the run open so that the
  // close has something to wait for.
  engine->next->script = [release](test_support::FakeRun&) {
    release->wait();
    return core::TransferSummary{0, 0, 0, true, {}, 1};
  };
  test_support::ScratchDir dest("varnelo-dest");
  tcl().set_var(gui::AppWindow::kDestVar, dest.path());
  tcl().call({w().transfer_btn, "invoke"});
  ASSERT_TRUE(wait_for([&] { return state() == "copying"; }));
  window->on_close();
  ASSERT_EQ(state(), "stopping");
  const std::string device_line = text(w().device_label);
  // Calls the handler directly instead of posting an event, so the checks that follow do not
  // depend on the queue being emptied during a close.
  window->plugwatch_changed({monitor->generation, false});
  EXPECT_EQ(rows(w().files_tv).size(), 1u);
  EXPECT_EQ(window->scanned_files().size(), 1u);
  EXPECT_EQ(text(w().device_label), device_line);
  EXPECT_EQ(engine->next->stops.load(), 1);  // the close's own stop, no second one
  release->set();
  // Tk removes the command named "." when the main window is destroyed, so an empty answer means
  // that the close was completed once the run had ended.
  ASSERT_TRUE(wait_for([&] { return tcl().call({"info", "commands", "."}).to_list().empty(); }));
}

// ---- Library list -----------------------------------------------------------------------------------

TEST_F(ScanWorkflow, TheListShowsAtMostFifteenHundredRowsInBatchesOfAHundred) {
  struct Case {
    std::size_t items, rows;
    const char* caption;
  };
  // The rows sit on both sides of the limit. At 1,500 files the ordinary caption still applies; at
  // 1,501 the last file is left out of the list, and the caption has to say that it will be
  // transferred all the same.
  const Case cases[] = {
      {0, 0, "0 files ready  \xc2\xb7  Originals stay on your device."},
      {1500, 1500, "1,500 files ready  \xc2\xb7  Originals stay on your device."},
      {1501, 1500, "1,501 files ready  \xc2\xb7  Showing the first 1,500; all files will transfer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items);
    std::vector<core::MediaEntry> items = numbered_files(c.items);
    window->library().show_files(items);
    EXPECT_EQ(rows(w().files_tv).size(), std::min<std::size_t>(c.items, 100));  // the first batch at once
    EXPECT_EQ(text(w().preview_caption), c.caption);
    // Lets the remaining batches run: for 1,500 rows, 14 more batches of 100 after the first.
    settle();
    std::vector<std::string> shown = rows(w().files_tv);
    // Stops the test on a wrong count, so shown.back() is not reached with an empty list. The
    // names count from 0, so row 1,500 is IMG_1499 in both large cases.
    ASSERT_EQ(shown.size(), c.rows);
    if (c.rows > 0) {
      EXPECT_EQ(row_values(w().files_tv, shown.back())[0], "IMG_1499.JPG");
    }
  }
}

// The first fill leaves 1,400 rows waiting when the second begins. Exactly 150 rows, each with the
// new prefix, show that the old batches neither added rows nor mixed with the new ones.
TEST_F(ScanWorkflow, ANewFillRacingOldBatchesShowsOnlyTheNewRows) {
  window->library().show_files(numbered_files(1500, "OLD"));
  ASSERT_EQ(rows(w().files_tv).size(), 100u);
  window->library().show_files(numbered_files(150, "NEW"));
  settle();
  std::vector<std::string> shown = rows(w().files_tv);
  ASSERT_EQ(shown.size(), 150u);
  for (const std::string& item : shown) {
    // Searching backwards from position 0 can match only at the start of the name, so a result of
    // 0 means that the name begins with "NEW_".
    EXPECT_EQ(row_values(w().files_tv, item)[0].rfind("NEW_", 0), 0u);
  }
  // A filter change while batches wait clears the list for good.
  window->library().show_files(numbered_files(1500, "OLD"));
  window->invalidate_scan();
  settle();
  EXPECT_TRUE(rows(w().files_tv).empty());
}

// ---- Storage box and the latest-saved picture ---------------------------------------------------------

TEST_F(ScanWorkflow, TheStorageBarAt180PixelsDrawsTwoQuarters) {
  // Takes the canvas out of the normal layout and gives it a fixed size, so the expected
  // coordinates do not depend on fonts or on the window's width.
  tcl().call({"pack", "forget", w().storage_canvas});
  tcl().call({"place", w().storage_canvas, "-x", 0, "-y", 0, "-width", 180, "-height", 8});
  // Tk applies the new geometry when it processes its events, not during the call, so drawing
  // earlier would use the old width.
  ASSERT_TRUE(wait_for([&] { return tcl().call({"winfo", "width", w().storage_canvas}).to_int() == 180; }));
  core::DeviceInfo info = phone_result({}).device;
  window->storage().show_device(info);
  std::vector<std::string> items = tcl().call({w().storage_canvas, "find", "all"}).to_strings();
  ASSERT_EQ(items.size(), 2u);
  // Each quarter of the bar is 180 / 4 = 45 pixels wide. The used part is 0.35625 x 180 = 64.125
  // pixels, drawn as 64: a full first quarter from 0 to 45 and a second one cut off at 64.
  const std::pair<const char*, const char*> expect[] = {{"0.0 0.0 45.0 8.0", "#30b98e"}, {"45.0 0.0 64.0 8.0", "#46a5e4"}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(tcl().call({w().storage_canvas, "coords", items[i]}).str(), expect[i].first);
    EXPECT_EQ(tcl().call({w().storage_canvas, "itemcget", items[i], "-fill"}).str(), expect[i].second);
    EXPECT_EQ(tcl().call({w().storage_canvas, "itemcget", items[i], "-outline"}).str(), "");
  }
  // A redraw replaces the bar, it does not add to it.
  window->storage().draw();
  EXPECT_EQ(tcl().call({w().storage_canvas, "find", "all"}).to_list().size(), 2u);
}

// Makes a plain grey picture: three bytes per pixel, all with the same shade. The width is widened
// before the multiplication, so the product is computed in std::size_t.
std::shared_ptr<const gui::PreviewPixels> picture(int width, int height, std::uint8_t shade) {
  auto p = std::make_shared<gui::PreviewPixels>();
  p->width = width;
  p->height = height;
  p->rgb.assign(static_cast<std::size_t>(width) * height * 3, shade);
  return p;
}

TEST_F(ScanWorkflow, ThePictureIsFittedToItsLabelAndNeverEnlarged) {
  // The label needs its real size for this test, and Tk gives it one when its tab is shown and
  // laid out.
  tcl().call({w().tabs, "select", w().files_tab});
  ASSERT_TRUE(wait_for([&] { return tcl().call({"winfo", "ismapped", w().thumbnail_label}).to_bool(); }));
  window->handle_event(event::Thumbnail{"/dest/IMG_0001.JPG", picture(166, 112, 200)});
  std::string image = cget(w().thumbnail_label, "-image");
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(text(w().thumbnail_label), "");
  const int lw = static_cast<int>(tcl().call({"winfo", "width", w().thumbnail_label}).to_int());
  const int lh = static_cast<int>(tcl().call({"winfo", "height", w().thumbnail_label}).to_int());
  // The label's size depends on the layout, so the expected picture size is worked out from the
  // measured width and height instead of being fixed numbers.
  const gui::PictureSize want = gui::fit_within(166, 112, gui::thumbnail_bounds(lw, lh));
  EXPECT_EQ(tcl().call({"image", "width", image}).to_int(), want.width);
  EXPECT_EQ(tcl().call({"image", "height", image}).to_int(), want.height);

  // At 20 by 10 this picture is smaller than the space, so it must keep its own size.
  window->handle_event(event::Thumbnail{"/dest/small.JPG", picture(20, 10, 10)});
  image = cget(w().thumbnail_label, "-image");
  EXPECT_EQ(tcl().call({"image", "width", image}).to_int(), 20);
  EXPECT_EQ(tcl().call({"image", "height", image}).to_int(), 10);
}

// Compares the number of Tk images and commands before and after many updates. Tk creates a
// command for each image, so an image that is not deleted would raise both counts.
TEST_F(ScanWorkflow, ThousandsOfPicturesAndResizesLeaveNoImageOrCommandBehind) {
  // The window is shown and its own first drawing (the header banner) is done before counting.
  ASSERT_TRUE(wait_for([&] { return tcl().call({"winfo", "ismapped", w().thumbnail_label}).to_bool(); }));
  ASSERT_TRUE(wait_for([&] { return tcl().call({"after", "info"}).to_list().size() <= 1; }));  // the drain
  // Shown before the counts are taken, so the picture on display is part of the baseline and
  // replacing it must leave the totals equal.
  window->handle_event(event::Thumbnail{"/dest/IMG_0.JPG", picture(166, 112, 1)});
  const std::size_t images = tcl().call({"image", "names"}).to_list().size();
  const std::size_t commands = tcl().call({"info", "commands"}).to_list().size();
  // The widths run from 120 to 159 and the shades through 0 to 255, so consecutive pictures differ
  // and none can simply be reused for the next.
  for (int i = 1; i <= 1000; ++i) {
    window->handle_event(event::Thumbnail{"/dest/IMG_" + std::to_string(i) + ".JPG", picture(120 + i % 40, 80, i % 256)});
  }
  for (int i = 0; i < 200; ++i) {
    // Changes the label's width setting on each round; the direct redraw and the drained events
    // then exercise the resize path as well as the drawing itself.
    tcl().call({w().thumbnail_label, "configure", "-width", 10 + i % 20});
    window->library().redraw_picture();
    tcl().drain_events();
  }
  EXPECT_EQ(tcl().call({"image", "names"}).to_list().size(), images);
  EXPECT_EQ(tcl().call({"info", "commands"}).to_list().size(), commands);
}

// ---- Failures inside the outcome ------------------------------------------------------------------------

TEST_F(ScanWorkflow, ATkErrorInTheFirstStepOfTheOutcomeLeavesTheWindowIdleWithScanEnabled) {
  returns(phone_result(numbered_files(2)));
  // Keeps the outcome back until the progress bar's command has been hidden; without the hold, the
  // scan could be applied before the failure is set up.
  scanner->hold();
  tcl().call({w().scan_btn, "invoke"});
  ASSERT_TRUE(wait_for([&] { return scan_calls() == 1; }));
  // The progress bar's command is gone: the outcome's first step fails. (Its animation is stopped
  // first, or the animation's own timer would fail into Tk's background-error box.)
  tcl().call({w().progress, "stop"});
  tcl().call({"rename", w().progress, "::varnelo_hidden_progress"});
  scanner->release();
  ASSERT_TRUE(wait_for([&] { return !dialogs->calls.empty(); }));
  // Gives the widget its command back, since the second scan at the end drives the same progress
  // bar.
  tcl().call({"rename", "::varnelo_hidden_progress", w().progress});
  EXPECT_EQ(dialogs->calls[0].box.title, "Something went wrong");
  // The error left the outcome half applied, yet the window must not stay in its scanning state:
  // that would keep Scan disabled and make another scan impossible.
  EXPECT_EQ(state(), "idle");
  EXPECT_EQ(state_of(w().scan_btn), "normal");
  EXPECT_EQ(state_of(w().stop_btn), "disabled");
  // And the next scan runs normally.
  scan_and_wait();
  EXPECT_EQ(text(w().status_label), "Your memories are ready to move.");
}

}  // namespace

// The main window on a real Tk: what a person sees after construction, the event channel applied to
// the widgets, the control refresh, and a screenshot for people to look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/window_parts.h"
#include "window_test_options.h"
#include "scratch.h"
#include "scripted_dialogs.h"
#include "window/app_window.h"
#include "window/services/resample.h"
#include "window/services/surfaces.h"
#include "window/texts.h"
#include "window/theme_seam.h"
#include "window/transfer_session.h"
#include "window_support.h"
#include "window_poses.h"
#include "window_probe.h"
#include "window_widgets.h"

namespace {

using gui::AppWindow;
using test_support::PosedWindow;
using gui::WindowState;
namespace event = gui::event;

// One window with scripted dialogs, and ways to read it.
struct Harness : test_support::WindowProbe {
  Harness() : dialogs(std::make_shared<test_support::ScriptedDialogs>()) {
    AppWindow::Options options = test_support::window_test_options(dialogs);
    window = std::make_unique<AppWindow>(options);
    probe(*window);
  }

  size_t rows(const std::string& tree) { return tcl().call({tree, "children", ""}).to_list().size(); }
  std::string activity() { return tcl().call({w().log, "get", "1.0", "end-1c"}).str(); }
  int activity_lines() {
    std::string end = tcl().call({w().log, "index", "end-1c"}).str();
    return std::stoi(end.substr(0, end.find('.')));
  }
  void drain_all() {
    while (window->channel()->queued() > 0) window->pump_events();
    window->pump_events();
  }

  std::shared_ptr<test_support::ScriptedDialogs> dialogs;
  std::unique_ptr<AppWindow> window;
};

class Window : public ::testing::Test, public Harness {
 protected:
  static void SetUpTestSuite() { test_support::use_test_display(); }
};

// A window is given every part it uses: one left out is refused when the window is made, before it
// could fall back on a real phone, and the message names the part.
TEST_F(Window, AWindowWithoutOneOfItsPartsIsRefusedAtConstruction) {
  const std::pair<const char*, std::function<void(AppWindow::Options&)>> parts[] = {
      {"dialogs", [](AppWindow::Options& o) { o.dialogs = nullptr; }},
      {"engine", [](AppWindow::Options& o) { o.engine.reset(); }},
      {"opener", [](AppWindow::Options& o) { o.opener.reset(); }},
      {"scan", [](AppWindow::Options& o) { o.scan = nullptr; }},
      {"presence", [](AppWindow::Options& o) { o.presence = nullptr; }},
      {"thumbnail_decoder", [](AppWindow::Options& o) { o.thumbnail_decoder = nullptr; }},
  };
  for (const auto& [name, leave_out] : parts) {
    AppWindow::Options options = test_support::window_test_options(dialogs);
    leave_out(options);
    try {
      AppWindow incomplete(options);
      ADD_FAILURE() << "a window without its " << name << " was made";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("AppWindow: no ") + name + " given");
    }
  }
}

TEST_F(Window, AfterConstructionEveryControlHasItsFirstTextAndState) {
  struct Expect {
    std::string widget;
    const char* text;
    const char* state;
  };
  const Expect expects[] = {
      {w().scan_btn, "Scan my device", "normal"},
      {w().transfer_btn, "Start transfer", "disabled"},
      {w().stop_btn, "Stop", "disabled"},
      {w().pause_btn, "Pause", "disabled"},
      {w().retry_btn, "Retry failed files", "disabled"},
      {w().report_btn, "Open transfer report \xe2\x86\x97", "disabled"},
      {w().browse_btn, "Choose folder\xe2\x80\xa6", "normal"},
  };
  for (const Expect& e : expects) {
    SCOPED_TRACE(e.widget);
    EXPECT_EQ(cget(e.widget, "-text"), e.text);
    EXPECT_EQ(state_of(e.widget), e.state);
  }
  EXPECT_EQ(cget(w().status_label, "-text"), "A fresh start for your camera roll.");
  EXPECT_EQ(cget(w().device_label, "-text"), "\xe2\x97\x8f  Ready to connect");
  EXPECT_EQ(cget(w().thumbnail_label, "-text"), "\xe2\x96\xa7");
  EXPECT_EQ(cget(w().thumbnail_name, "-text"), "Your latest saved photo");
  for (const std::string& value : w().metric_values) EXPECT_EQ(cget(value, "-text"), "\xe2\x80\x94");
  EXPECT_EQ(tcl().get_string(gui::StatusCard::kDetailVar), "Connect your device with a USB cable, then scan to get started.");
  EXPECT_EQ(tcl().get_string(gui::StorageBox::kStorageVar), "Storage available after scan");
  EXPECT_EQ(tcl().get_string(gui::StorageBox::kDeviceDetailVar), "");
  EXPECT_EQ(std::filesystem::path(tcl().get_string(AppWindow::kDestVar)).filename(), "Varnelo");
  EXPECT_EQ(rows(w().files_tv), 0u);
  EXPECT_EQ(rows(w().issues_tv), 0u);
  EXPECT_EQ(tcl().call({w().tabs, "select"}).str(), w().files_tab);
  EXPECT_DOUBLE_EQ(tcl().call({w().progress, "cget", "-value"}).to_double(), 0.0);

  // Connect is the highlighted step.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tcl().call({w().step_labels[i], "instate", "selected"}).to_bool(), i == 0) << i;
  }
  // The inputs, in order, at their idle states.
  const auto& inputs = window->inputs();
  ASSERT_EQ(inputs.size(), 9u);
  EXPECT_EQ(inputs[0].first, w().dest_entry);
  EXPECT_EQ(inputs[1].first, w().browse_btn);
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(inputs[i].second, i >= 2 && i < 6 ? "readonly" : "normal") << i;
    EXPECT_EQ(state_of(inputs[i].first), inputs[i].second) << i;
  }
  // The options' lists and defaults.
  std::vector<std::string> years = tcl().call({inputs[3].first, "cget", "-values"}).to_strings();
  ASSERT_GE(years.size(), 2u);
  EXPECT_EQ(years.front(), "All years");
  EXPECT_EQ(years.back(), "2000");
  EXPECT_EQ(tcl().call({inputs[4].first, "cget", "-values"}).to_list().size(), 13u);
  EXPECT_EQ(tcl().call({inputs[5].first, "cget", "-values"}).to_list().size(), 8u);
  EXPECT_EQ(tcl().get_string(AppWindow::kWorkersVar), "3");
  EXPECT_TRUE(tcl().get_bool(AppWindow::kFlattenVar));
  EXPECT_FALSE(tcl().get_bool(AppWindow::kHeicVar));
  EXPECT_TRUE(tcl().get_bool(AppWindow::kManifestVar));
}

TEST_F(Window, ButtonsAndBindingsReachTheirHandlers) {
  struct Wire {
    std::string widget;
    const char* command;
  };
  const Wire wires[] = {
      {w().scan_btn, "::varnelo::on_scan"},         {w().transfer_btn, "::varnelo::on_transfer"},
      {w().stop_btn, "::varnelo::on_stop"},         {w().pause_btn, "::varnelo::on_pause"},
      {w().retry_btn, "::varnelo::on_retry_failed"}, {w().report_btn, "::varnelo::open_manifest"},
      {w().browse_btn, "::varnelo::on_browse"},
  };
  for (const Wire& wire : wires) EXPECT_EQ(cget(wire.widget, "-command"), wire.command) << wire.widget;
  EXPECT_EQ(tcl().call({"bind", ".", "<Control-r>"}).str(), "::varnelo::shortcut_scan");
  EXPECT_EQ(tcl().call({"bind", ".", "<Control-o>"}).str(), "::varnelo::shortcut_browse");
  EXPECT_EQ(tcl().call({"bind", w().issues_tv, "<Double-1>"}).str(), "::varnelo::show_issue_details");
  EXPECT_EQ(tcl().call({"bind", w().issues_tv, "<Return>"}).str(), "::varnelo::show_issue_details");
  EXPECT_EQ(tcl().call({"wm", "protocol", ".", "WM_DELETE_WINDOW"}).str(), "::varnelo::on_close");
}

TEST_F(Window, TheWelcomeLineComesFirstAtTheFirstTimerDrain) {
  EXPECT_EQ(activity(), "") << "the constructor's own drain ran before the line was posted";
  ASSERT_TRUE(test_support::pump_until(tcl(), [&] { return !activity().empty(); }));
  std::string text = activity();
  EXPECT_EQ(text.substr(10), "Welcome. Connect your iPhone or iPad, unlock it, and tap Trust when asked.\n");
  EXPECT_EQ(tcl().call({w().log, "tag", "names", "1.0"}).to_strings(), std::vector<std::string>{"info"});
  EXPECT_EQ(state_of(w().log), "disabled");
}

TEST_F(Window, GeometryAtTheMinimumSize) {
  tcl().call({"wm", "geometry", ".", "1000x780"});
  ASSERT_TRUE(test_support::pump_until(tcl(), [&] {
    return tcl().call({"winfo", "viewable", w().footer}).to_bool() && tcl().call({"winfo", "width", "."}).to_int() == 1000;
  }));
  tcl().call({"update", "idletasks"});
  EXPECT_EQ(tcl().call({"winfo", "width", w().sidebar}).to_int(), 214);
  EXPECT_EQ(tcl().call({"winfo", "height", w().sidebar}).to_int(), tcl().call({"winfo", "height", "."}).to_int());
  const long long root_bottom = tcl().call({"winfo", "rooty", "."}).to_int() + tcl().call({"winfo", "height", "."}).to_int();
  for (const std::string& widget : {w().footer, w().report_btn, w().scan_btn, w().transfer_btn, w().stop_btn,
                                    w().pause_btn, w().dest_entry}) {
    SCOPED_TRACE(widget);
    EXPECT_TRUE(tcl().call({"winfo", "viewable", widget}).to_bool());
    const long long bottom = tcl().call({"winfo", "rooty", widget}).to_int() + tcl().call({"winfo", "height", widget}).to_int();
    EXPECT_LE(bottom, root_bottom);
  }
}

// The three metric cards as a person sees them, at the minimum width and wider: equal (the odd pixel
// of a width that does not divide by three makes one of them a pixel wider), 12 pixels apart and flush
// with the row's edges.
TEST_F(Window, TheMetricCardsAreEquallyWideAtEveryWidth) {
  std::vector<std::string> cards;
  for (const std::string& value : w().metric_values) cards.push_back(tcl().call({"winfo", "parent", value}).str());
  const std::string row = tcl().call({"winfo", "parent", cards[0]}).str();
  const auto winfo = [&](const char* what, const std::string& widget) {
    return tcl().call({"winfo", what, widget}).to_int();
  };
  for (const int width : {1000, 1001, 1002, 1333}) {
    SCOPED_TRACE(width);
    tcl().call({"wm", "geometry", ".", std::to_string(width) + "x780"});
    ASSERT_TRUE(test_support::pump_until(tcl(), [&] { return winfo("width", ".") == width; }));
    tcl().call({"update", "idletasks"});
    std::vector<long long> left, widths;
    for (const std::string& card : cards) {
      left.push_back(winfo("x", card));
      widths.push_back(winfo("width", card));
    }
    const auto [narrowest, widest] = std::minmax_element(widths.begin(), widths.end());
    EXPECT_LE(*widest - *narrowest, 1) << widths[0] << " " << widths[1] << " " << widths[2];
    EXPECT_EQ(left[0], 0);
    EXPECT_EQ(left[1] - (left[0] + widths[0]), 12);
    EXPECT_EQ(left[2] - (left[1] + widths[1]), 12);
    EXPECT_EQ(left[2] + widths[2], winfo("width", row));
  }
}

// The Needs attention page at the minimum size, with more failed files than it can show: the hint
// under the list stays on screen, whole, and the list keeps showing rows above it.
TEST_F(Window, TheNeedsAttentionHintStaysOnScreenAtTheMinimumSize) {
  for (int i = 0; i < 40; ++i) window->post(event::Failed{"/DCIM/100APPLE/IMG_" + std::to_string(i) + ".JPG", "gone"});
  drain_all();
  tcl().call({"wm", "geometry", ".", "1000x780"});
  tcl().call({w().tabs, "select", w().issues_tab});
  ASSERT_TRUE(test_support::pump_until(tcl(), [&] {
    return tcl().call({"winfo", "viewable", w().issues_tv}).to_bool() && tcl().call({"winfo", "width", "."}).to_int() == 1000 &&
           tcl().call({"winfo", "height", "."}).to_int() == 780;
  }));
  tcl().call({"update", "idletasks"});
  const std::vector<std::string> hints = test_support::widgets_with_text(
      tcl(), w().issues_tab, "Double-click an issue, or select it and press Enter, for full details.");
  ASSERT_EQ(hints.size(), 1u);
  const std::string& hint = hints[0];
  EXPECT_TRUE(tcl().call({"winfo", "ismapped", hint}).to_bool());
  const std::vector<long long> shown = test_support::screen_geometry(tcl(), hint);
  const std::vector<long long> page = test_support::screen_geometry(tcl(), w().issues_tab);
  const std::vector<long long> list = test_support::screen_geometry(tcl(), w().issues_tv);
  EXPECT_EQ(shown[3], tcl().call({"winfo", "reqheight", hint}).to_int());
  EXPECT_GE(shown[1], list[1] + list[3]);
  EXPECT_LE(shown[1] + shown[3], page[1] + page[3]);
  const std::string first = tcl().call({w().issues_tv, "children", ""}).to_strings().at(0);
  EXPECT_FALSE(tcl().call({w().issues_tv, "bbox", first}).to_list().empty());
}

// The device detail under the storage box is the device's version: however many lines it wraps to
// (wide characters do that even to a short version), the help buttons at the sidebar's foot stay
// where they are, whole and inside the smallest window.
TEST_F(Window, TheSidebarKeepsItsHelpButtonsWhateverTheDeviceDetailSays) {
  tcl().call({"wm", "geometry", ".", "1000x780"});
  ASSERT_TRUE(test_support::pump_until(tcl(), [&] {
    return tcl().call({"winfo", "viewable", w().footer}).to_bool() && tcl().call({"winfo", "height", "."}).to_int() == 780;
  }));
  std::vector<std::string> buttons;
  for (const char* text : {"Connection help", "Open diagnostic log"}) {
    const std::vector<std::string> found = test_support::widgets_with_text(tcl(), w().sidebar, text);
    ASSERT_EQ(found.size(), 1u) << text;
    buttons.push_back(found[0]);
  }
  tcl().call({"update", "idletasks"});
  std::vector<std::vector<long long>> before;
  for (const std::string& button : buttons) before.push_back(test_support::screen_geometry(tcl(), button));

  tcl().set_var(gui::StorageBox::kDeviceDetailVar, "iOS " + std::string(600, 'W') + "  \xc2\xb7  64% battery");
  tcl().call({"update", "idletasks"});
  const long long root_bottom = tcl().call({"winfo", "rooty", "."}).to_int() + tcl().call({"winfo", "height", "."}).to_int();
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    SCOPED_TRACE(buttons[i]);
    EXPECT_TRUE(tcl().call({"winfo", "viewable", buttons[i]}).to_bool());
    const std::vector<long long> after = test_support::screen_geometry(tcl(), buttons[i]);
    EXPECT_EQ(after, before[i]);
    EXPECT_LE(after[1] + after[3], root_bottom);
  }
}

// The drain's effects are checked in the state a person's path leads to (window_poses.h), with the
// events a run of that state posts.
TEST_F(Window, CoalescedProgressAppliesOnceWithTheLastValue) {
  PosedWindow posed;
  posed.reach(WindowState::copying);
  gui::AppWindow& copying = *posed.window;
  for (int i = 0; i < 10000; ++i) copying.post(event::Progress{static_cast<double>(i % 100)});
  copying.post(event::Progress{42.6});
  copying.pump_events();
  EXPECT_EQ(posed.text(posed.w().percent_label), "43%");
  EXPECT_DOUBLE_EQ(posed.tcl().call({posed.w().progress, "cget", "-value"}).to_double(), 42.6);
  EXPECT_TRUE(copying.channel()->take_latest().empty());
}

TEST_F(Window, QueuedEventsAreWorkedOffAtMostOneHundredFiftyADrain) {
  drain_all();  // the welcome line
  for (int i = 0; i < 400; ++i) window->post(event::Failed{"/DCIM/100APPLE/IMG_" + std::to_string(i) + ".JPG", "gone"});
  std::vector<size_t> after;
  for (int d = 0; d < 3; ++d) {
    window->pump_events();
    after.push_back(rows(w().issues_tv));
  }
  EXPECT_EQ(after, (std::vector<size_t>{150, 300, 400}));
  std::string first = tcl().call({w().issues_tv, "children", ""}).to_list()[0].str();
  EXPECT_EQ(tcl().call({w().issues_tv, "item", first, "-values"}).to_strings(),
            (std::vector<std::string>{"IMG_0.JPG", "gone"}));
}

TEST_F(Window, ADrainRunByHandKeepsOneDrainTimer) {
  drain_all();
  const size_t timers = tcl().pending_timers();
  for (int i = 0; i < 3; ++i) window->pump_events();
  EXPECT_EQ(tcl().pending_timers(), timers);
  // The one timer left still drains.
  window->post(event::Failed{"/DCIM/100APPLE/IMG_1.JPG", "gone"});
  EXPECT_TRUE(test_support::pump_until(tcl(), [&] { return rows(w().issues_tv) == 1; }));
}

// What an event shows in a state where the drain's rule applies it, and that it shows nothing where
// the rule passes it by (the rule itself, for every kind in every state: DrainRule in
// gui_controls_test.cpp).
TEST_F(Window, EachKindAppliesOnlyInItsStates) {
  struct Case {
    gui::WindowState state;
    gui::WindowEvent event;
    std::string widget;  // the one whose text tells
    const char* option;
    std::string expected;  // "" means: unchanged from the first text
  };
  core::TransferStats stats{1234, 5678, 3.0, 1000, 126000, 1000.0};
  const std::string detail = "detail";
  const Case cases[] = {
      {gui::WindowState::copying, event::Progress{120}, w().percent_label, "-text", "100%"},
      {gui::WindowState::paused, event::Progress{-5}, w().percent_label, "-text", "0%"},
      {gui::WindowState::idle, event::Progress{50}, w().percent_label, "-text", ""},
      {gui::WindowState::scanning, event::Progress{50}, w().percent_label, "-text", ""},
      {gui::WindowState::copying, event::Stats{stats}, detail, "", "1,234 of 5,678 files saved  \xc2\xb7  1000 B/s  \xc2\xb7  About 2m 05s left"},
      {gui::WindowState::idle, event::Stats{stats}, detail, "", ""},
      {gui::WindowState::scanning, event::Stats{stats}, detail, "", ""},
      {gui::WindowState::preparing, event::Stats{stats}, detail, "", ""},
      {gui::WindowState::stopping, event::Stats{stats}, detail, "", ""},
      {gui::WindowState::complete, event::Stats{stats}, detail, "", ""},
      {gui::WindowState::scanning, event::ScanStats{{5, 0, 0}, 0}, detail, "", "Still scanning\xe2\x80\xa6 0 photos and 0 videos found so far."},
      {gui::WindowState::idle, event::ScanStats{{5, 3, 2}, 0}, detail, "", ""},
      {gui::WindowState::idle, event::Thumbnail{"/home/a/CLIP.MOV", nullptr}, w().thumbnail_label, "-text", "\xe2\x96\xb6"},
      {gui::WindowState::copying, event::Thumbnail{"/home/a/IMG_1.HEIC", nullptr}, w().thumbnail_label, "-text", "\xe2\x96\xa7"},
      {gui::WindowState::preparing, event::TransferStarted{}, w().status_label, "-text", "Saving your memories\xe2\x80\xa6"},
      {gui::WindowState::stopping, event::TransferStarted{}, w().status_label, "-text", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(gui::name_of(c.state)) + " " + gui::kind_of(c.event));
    PosedWindow fresh;  // a window of its own for each case
    fresh.reach(c.state);
    auto read = [&] {
      return c.widget == detail ? fresh.tcl().get_string(gui::StatusCard::kDetailVar)
                                : fresh.cget(c.widget, c.option);
    };
    fresh.window->pump_events();  // what reaching the state posted
    const std::string before = read();
    fresh.window->post(c.event);
    fresh.window->pump_events();
    EXPECT_EQ(read(), c.expected.empty() ? before : c.expected);
  }
}

TEST_F(Window, TransferStartedMovesToCopyingUnlessStopping) {
  PosedWindow posed;
  posed.reach(WindowState::preparing);
  gui::AppWindow& run = *posed.window;
  run.post(event::TransferStarted{});
  run.pump_events();
  EXPECT_EQ(gui::name_of(run.state()), "copying");
  EXPECT_EQ(posed.state_of(posed.w().pause_btn), "normal");
  EXPECT_EQ(posed.state_of(posed.w().stop_btn), "normal");
  EXPECT_EQ(posed.tcl().call({posed.w().step_labels[2], "instate", "selected"}).to_bool(), true);

  run.on_stop();
  run.post(event::TransferStarted{});
  run.pump_events();
  EXPECT_EQ(gui::name_of(run.state()), "stopping");
  EXPECT_EQ(posed.state_of(posed.w().stop_btn), "disabled");
}

TEST_F(Window, ActivityKeepsTheNewestThousandLinesAndTagsStayWhole) {
  drain_all();
  tcl().call({w().log, "configure", "-state", "normal"});
  tcl().call({w().log, "delete", "1.0", "end"});
  tcl().call({w().log, "configure", "-state", "disabled"});
  for (int i = 1; i <= 1200; ++i) window->append_log("line " + std::to_string(i));
  drain_all();
  EXPECT_EQ(activity_lines(), 1000 + 1);  // the text always ends with an empty line
  EXPECT_NE(tcl().call({w().log, "get", "1.0", "1.end"}).str().find("line 201"), std::string::npos);

  for (gui::ActivityTag tag : gui::kActivityTags) {
    const std::string name(gui::name_of(tag));
    window->append_log("tagged " + name, tag);
    drain_all();
    std::vector<std::string> names = tcl().call({w().log, "tag", "names", "end-2c"}).to_strings();
    EXPECT_EQ(names, std::vector<std::string>{name}) << name;
  }
}

TEST_F(Window, AnErrorInADrainIsReportedAndLaterEventsStillApply) {
  drain_all();
  tcl().call({"destroy", w().issues_tv});  // the next "failed" event cannot be applied
  window->post(event::Failed{"/DCIM/a.JPG", "gone"});
  window->append_log("after the error");
  window->pump_events();
  ASSERT_EQ(dialogs->calls.size(), 1u);
  EXPECT_EQ(dialogs->calls[0].box.title, "Something went wrong");
  EXPECT_EQ(dialogs->calls[0].box.kind, tk::MessageKind::error);
  EXPECT_NE(dialogs->calls[0].box.message.find("\n\nDetails were added to the Activity tab and diagnostic log."),
            std::string::npos);
  // The drain is armed again and applies what was left and the error's own line.
  ASSERT_TRUE(test_support::pump_until(tcl(), [&] { return activity().find("Interface error: ") != std::string::npos; }));
  EXPECT_NE(activity().find("after the error"), std::string::npos);
}

// A close during a paused run stops it and waits for it: meanwhile every control is disabled, also
// those the stop alone leaves usable (the plan in every state while closing: Controls in
// gui_controls_test.cpp).
TEST_F(Window, ClosingDisablesEveryControl) {
  PosedWindow posed;
  posed.reach(WindowState::paused);
  gui::AppWindow& closing = *posed.window;
  const test_support::WindowWidgets& paths = posed.w();
  closing.on_close();
  ASSERT_EQ(closing.state(), WindowState::stopping);
  for (const std::string& b :
       {paths.scan_btn, paths.transfer_btn, paths.stop_btn, paths.pause_btn, paths.retry_btn, paths.report_btn}) {
    EXPECT_EQ(posed.state_of(b), "disabled") << b;
  }
  for (const auto& [widget, idle] : closing.inputs()) EXPECT_EQ(posed.state_of(widget), "disabled") << widget;
  EXPECT_TRUE(posed.tcl().call({paths.step_labels[1], "instate", "selected"}).to_bool());
}

// The calls Tcl runs on `widgets` while `act` runs, each as its words (the widget's path first), seen
// through Tcl's own execution traces on the widgets' commands.
std::vector<std::vector<std::string>> calls_on(tk::Interp& tcl, const std::vector<std::string>& widgets,
                                               const std::function<void()>& act) {
  std::vector<std::vector<std::string>> calls;
  const std::string seen = tcl.add_command("call_seen", [&calls](const tk::Args& args) {
    calls.push_back(args[0].to_strings());  // the command as a list, then the trace's operation
  });
  for (const std::string& widget : widgets) tcl.call({"trace", "add", "execution", widget, "enter", seen});
  act();
  for (const std::string& widget : widgets) tcl.call({"trace", "remove", "execution", widget, "enter", seen});
  tcl.remove_command(seen);
  return calls;
}

// The controls (the inputs, the six buttons and the step labels) that Tcl calls while `act` runs.
std::set<std::string> controls_called(AppWindow& window, const std::function<void()>& act) {
  const test_support::WindowWidgets w(window);
  std::vector<std::string> controls = {w.scan_btn, w.transfer_btn, w.retry_btn, w.pause_btn, w.stop_btn, w.report_btn};
  for (const auto& [widget, idle] : window.inputs()) controls.push_back(widget);
  for (const std::string& label : w.step_labels) controls.push_back(label);
  std::set<std::string> called;
  for (const auto& call : calls_on(window.interp(), controls, act)) called.insert(call.at(0));
  return called;
}

// How many of `calls` run `subcommand` on `widget`.
size_t count_calls(const std::vector<std::vector<std::string>>& calls, const std::string& widget,
                   const std::string& subcommand) {
  return std::count_if(calls.begin(), calls.end(),
                       [&](const auto& call) { return call.size() > 1 && call[0] == widget && call[1] == subcommand; });
}

// The presence monitor refreshes the controls once a second: with nothing changed no widget is
// touched, since each configure makes Tk redraw it. A change still reaches exactly the controls it
// changes.
TEST_F(Window, ARefreshTouchesOnlyTheControlsWhoseSettingChanged) {
  EXPECT_EQ(controls_called(*window, [&] { window->refresh_controls(); }), std::set<std::string>{});

  // Scan, from idle without a scan: the inputs, Scan, Stop and the Connect and Discover steps change.
  PosedWindow scanning;
  const test_support::WindowWidgets& s = scanning.w();
  std::set<std::string> expected{s.scan_btn, s.stop_btn, s.step_labels[0], s.step_labels[1]};
  for (const auto& [widget, idle] : scanning.window->inputs()) expected.insert(widget);
  EXPECT_EQ(controls_called(*scanning.window, [&] { scanning.reach(WindowState::scanning); }), expected);
  EXPECT_EQ(scanning.state_of(s.scan_btn), "disabled");
  EXPECT_EQ(scanning.state_of(s.stop_btn), "normal");
  EXPECT_EQ(scanning.state_of(s.dest_entry), "disabled");
  EXPECT_TRUE(scanning.tcl().call({s.step_labels[1], "instate", "selected"}).to_bool());
  EXPECT_FALSE(scanning.tcl().call({s.step_labels[0], "instate", "selected"}).to_bool());

  // Pause, from copying: only the pause button's state and text move on.
  PosedWindow copying;
  copying.reach(WindowState::copying);
  ASSERT_TRUE(copying.until([&] { return copying.window->transfer().has_controller(); }));
  const test_support::WindowWidgets& c = copying.w();
  EXPECT_EQ(controls_called(*copying.window, [&] { copying.window->on_pause(); }), std::set<std::string>{c.pause_btn});
  EXPECT_EQ(copying.text(c.pause_btn), "Resume");
  EXPECT_EQ(copying.state_of(c.pause_btn), "normal");
  EXPECT_EQ(controls_called(*copying.window, [&] { copying.window->refresh_controls(); }), std::set<std::string>{});
}

// A drain's Activity lines go into the text in one insert, each line under its own tag.
TEST_F(Window, ADrainAddsItsActivityLinesInOneInsert) {
  drain_all();
  tcl().call({w().log, "configure", "-state", "normal"});
  tcl().call({w().log, "delete", "1.0", "end"});
  tcl().call({w().log, "configure", "-state", "disabled"});
  const gui::ActivityTag tags[] = {gui::ActivityTag::info, gui::ActivityTag::good, gui::ActivityTag::warn,
                                   gui::ActivityTag::err};
  for (int i = 0; i < 150; ++i) window->append_log("line " + std::to_string(i), tags[i % 4]);
  const auto calls = calls_on(tcl(), {w().log}, [&] { window->pump_events(); });
  EXPECT_EQ(count_calls(calls, w().log, "insert"), 1u);
  ASSERT_EQ(activity_lines(), 151);
  for (int i = 0; i < 150; ++i) {
    const std::string line = std::to_string(i + 1);
    EXPECT_EQ(tcl().call({w().log, "get", line + ".10", line + ".end"}).str(), "line " + std::to_string(i));
    EXPECT_EQ(tcl().call({w().log, "tag", "names", line + ".0"}).to_strings(),
              std::vector<std::string>{std::string(gui::name_of(tags[i % 4]))});
  }
  EXPECT_EQ(state_of(w().log), "disabled");
}

// Every Activity line and every Needs attention row, whatever sentence quotes what: a failure's reason
// may quote a local path made from a phone's name. Each shows its controls, separators and direction
// marks instead of obeying them, stays one line after its time stamp, and is never cut; an ordinary
// sentence, and one whose names were shown so before, keeps every byte. A row's details show the same.
TEST_F(Window, ActivityLinesAndNeedsAttentionRowsShowWhatTheirSentencesQuote) {
  drain_all();
  struct Case { std::string sentence; std::string shown; };
  const std::string long_sentence = "Could not finish IMG_0001.JPG: " + std::string(3000, 'w');
  const Case cases[] = {
      {"Saved: Zoë’s IMG_0001.JPG · 1,234 files — ● ↗…", "Saved: Zoë’s IMG_0001.JPG · 1,234 files — ● ↗…"},
      {long_sentence, long_sentence},
      {"Cannot create the folder /d/DCIM/100\u202EGPJ\u2028\u0085x: Not a directory",
       "Cannot create the folder /d/DCIM/100\uFFFDGPJ\uFFFD\uFFFDx: Not a directory"},
      {"a\n12:00:00  Transfer finished successfully.\r", "a␊12:00:00  Transfer finished successfully.␍"},
      {"Saved: a␊b\uFFFD\xff\t.JPG", "Saved: a␊b\uFFFD\uFFFD␉.JPG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown.substr(0, 80));
    const int lines_before = activity_lines();
    window->append_log(c.sentence, gui::ActivityTag::err);
    window->post(event::Failed{"/DCIM/100APPLE/IMG_0001.JPG", c.sentence});
    drain_all();
    ASSERT_EQ(activity_lines(), lines_before + 1);
    const std::string last = std::to_string(lines_before);
    EXPECT_EQ(tcl().call({w().log, "get", last + ".10", last + ".end"}).str(), c.shown);

    const std::vector<tk::Obj> ids = tcl().call({w().issues_tv, "children", ""}).to_list();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(tcl().call({w().issues_tv, "item", ids.back(), "-values"}).to_strings(),
              (std::vector<std::string>{"IMG_0001.JPG", c.shown}));
    tcl().call({w().issues_tv, "selection", "set", tk::List{ids.back()}});
    dialogs->calls.clear();
    window->show_issue_details();
    ASSERT_EQ(dialogs->calls.size(), 1u);
    EXPECT_EQ(dialogs->calls[0].box.title, "IMG_0001.JPG");
    EXPECT_EQ(dialogs->calls[0].box.message, c.shown);
  }
}

// Tk redraws a widget on every configure and a label on every write of its variable: the progress
// bar, its figure and the detail line are set only when what they show changes.
TEST_F(Window, ProgressAndStatsSetOnlyWhatChanged) {
  PosedWindow posed;
  posed.reach(WindowState::copying);
  AppWindow& run = *posed.window;
  tk::Interp& tcl = posed.tcl();
  const test_support::WindowWidgets& paths = posed.w();
  while (run.channel()->queued() > 0) run.pump_events();
  core::TransferStats stats{1234, 5678, 3.0, 1000, 126000, 1000.0};
  int detail_writes = 0;
  const std::string count_write = tcl.add_command("detail_written", [&](const tk::Args&) { ++detail_writes; });
  tcl.call({"trace", "add", "variable", tk::Interp::var_name(gui::StatusCard::kDetailVar), "write", count_write});
  auto drain = [&](double percent, const core::TransferStats& s) {
    detail_writes = 0;
    run.post(event::Progress{percent});
    run.post(event::Stats{s});
    return calls_on(tcl, {paths.progress, paths.percent_label}, [&] { run.pump_events(); });
  };

  auto calls = drain(42.6, stats);
  EXPECT_EQ(count_calls(calls, paths.progress, "configure"), 1u);
  EXPECT_EQ(count_calls(calls, paths.percent_label, "configure"), 1u);
  EXPECT_EQ(detail_writes, 1);
  EXPECT_EQ(tcl.call({paths.percent_label, "cget", "-text"}).str(), "43%");

  calls = drain(42.6, stats);  // the same again
  EXPECT_EQ(count_calls(calls, paths.progress, "configure"), 0u);
  EXPECT_EQ(count_calls(calls, paths.percent_label, "configure"), 0u);
  EXPECT_EQ(detail_writes, 0);

  stats.files_done = 1235;
  calls = drain(42.9, stats);  // the bar moves, its figure stays 43%
  EXPECT_EQ(count_calls(calls, paths.progress, "configure"), 1u);
  EXPECT_EQ(count_calls(calls, paths.percent_label, "configure"), 0u);
  EXPECT_EQ(detail_writes, 1);
  EXPECT_DOUBLE_EQ(tcl.call({paths.progress, "cget", "-value"}).to_double(), 42.9);
  EXPECT_EQ(tcl.get_string(gui::StatusCard::kDetailVar), gui::stats_detail(stats));
  tcl.call({"trace", "remove", "variable", tk::Interp::var_name(gui::StatusCard::kDetailVar), "write", count_write});
}

TEST(WindowScreenshot, AfterConstruction) {
  test_support::PrivateDisplay display;
  Harness h;
  test_support::Screenshot shot = test_support::grab_window(h.tcl(), ".");
  shot.save_png(test_support::artifact_path("main_window.png"));
  auto near = [](test_support::Screenshot::Rgb c, int r, int g, int b) {
    return std::abs(c.r - r) <= 6 && std::abs(c.g - g) <= 6 && std::abs(c.b - b) <= 6;
  };
  // Sidebar colour low in the sidebar's empty middle; window background right of the header.
  EXPECT_TRUE(near(shot.at(100, 560), 0x10, 0x1c, 0x2e));
  EXPECT_TRUE(near(shot.at(shot.width - 10, shot.height - 5), 0x0c, 0x14, 0x23));
}

// The theme's surfaces are stored opaque, composed on the colour each one sits on: the window looks
// exactly as it did with the transparent pictures, pixel for pixel, in a pose that shows every kind
// of surface (cards, tabs, navigation entries, and buttons in their regular and disabled pictures, on
// cards, in the footer and in the sidebar).
TEST(WindowScreenshot, OpaqueSurfacesLookAsTheTransparentOnesDid) {
  test_support::PrivateDisplay display;
  test_support::ScratchDir scratch;
  const std::filesystem::path transparent = scratch.path();
  std::filesystem::copy(std::filesystem::path(VARNELO_BUILD_DIR) / "ui_assets", transparent / "ui_assets",
                        std::filesystem::copy_options::recursive);
  for (const ambersheen::NamedSurface& surface : ambersheen::theme_surfaces()) {
    ambersheen::save_png(ambersheen::render_surface(surface.spec),
                         ambersheen::theme_picture_path(transparent / "ui_assets" / "theme", surface.name).string());
  }
  const std::string receipt = scratch / "receipt.csv";
  std::ofstream(receipt) << "receipt";
  auto shoot = [&receipt, &scratch](const std::filesystem::path& resources, gui::WindowState state) {
    AppWindow::Options options = startup::window_parts();
    options.dialogs = test_support::given_dialogs(std::make_shared<test_support::ScriptedDialogs>());
    options.resource_dir = resources;
    PosedWindow posed(options);
    AppWindow& window = *posed.window;
    window.interp().set_var(AppWindow::kDestVar, scratch / "Varnelo");  // the one both pictures show
    if (state == WindowState::idle) {
      // A finished run left a receipt to offer.
      event::TransferDone done;
      done.summary = core::TransferSummary{};
      done.manifest_path = receipt;
      window.transfer().finish(done);
      window.refresh_controls();
    }
    posed.reach(state);
    // The header banner is drawn a moment after the canvas gets its size: both pictures show it.
    tk::Interp& tcl = window.interp();
    const std::string& header = window.widgets().header_canvas;
    EXPECT_TRUE(test_support::pump_until(tcl, [&] { return tcl.call({header, "find", "withtag", "all"}).str() != ""; }));
    return test_support::grab_window(tcl, ".");
  };
  for (const gui::WindowState state : {gui::WindowState::idle, gui::WindowState::paused}) {
    SCOPED_TRACE(gui::name_of(state));
    const test_support::Screenshot before = shoot(transparent, state);
    const test_support::Screenshot after = shoot(VARNELO_BUILD_DIR, state);
    after.save_png(test_support::artifact_path("opaque_surfaces_" + std::string(gui::name_of(state)) + ".png"));
    ASSERT_EQ(before.width, after.width);
    ASSERT_EQ(before.height, after.height);
    size_t differing = 0;
    for (size_t i = 0; i < before.rgb.size(); i += 3) {
      differing += before.rgb[i] != after.rgb[i] || before.rgb[i + 1] != after.rgb[i + 1] ||
                   before.rgb[i + 2] != after.rgb[i + 2];
    }
    EXPECT_EQ(differing, 0u);
  }
}

}  // namespace

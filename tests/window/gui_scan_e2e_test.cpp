// The real window scans the simulated phone through the real adapter (device children running
// libimobiledevice): counts, cards, rows and the device line, a screenshot to look at, and the real
// presence monitor noticing the phone unplugged, also when the phone service leaves with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "window_test_options.h"
#include "core/text.h"
#include "devsim_fixture.h"
#include "scripted_dialogs.h"
#include "window/app_window.h"
#include "window/texts.h"
#include "window_support.h"
#include "window_probe.h"

namespace {

namespace fs = std::filesystem;
using devsim_test::SimulatedPhone;
using test_support::ScratchDir;
using devsim_test::write_file;

// A library with Unicode, Tcl-special and dated names in nested folders.
void fill_library(const fs::path& d) {
  write_file(d / "100APPLE" / "IMG_0001.JPG", std::string(1000, 'a'));
  write_file(d / "100APPLE" / "\xC3\x89t\xC3\xA9 \xE2\x98\x80 20230415.MOV", std::string(3000, 'c'));  // "Été ☀"
  write_file(d / "100APPLE" / "[exec touch pwned] {$x} 20220101.HEIC", std::string(2000, 'b'));
  write_file(d / "101APPLE" / "\xE5\x86\x99\xE7\x9C\x9F;$(id) `id`.PNG", std::string(5, 'e'));  // 写真
  write_file(d / "101APPLE" / "Edits" / "clip 2021-07-09.mp4", std::string(4000, 'd'));
  write_file(d / "101APPLE" / "notes.txt", "not media");
}

std::vector<std::vector<std::string>> list_rows(tk::Interp& tcl, const std::string& tree) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& item : tcl.call({tree, "children", ""}).to_strings()) {
    out.push_back(tcl.call({tree, "item", item, "-values"}).to_strings());
  }
  return out;
}

// The lines of a text whose every line ends with a line feed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A phone whose name and version are very long and carry line breaks and a direction override: the
// Activity list and the diagnostic log get one short line for them, with the breaks shown, never
// obeyed; the device line stays one line; the sidebar keeps its buttons where they were, on screen.
TEST(ScanEndToEnd, ALongAndHostileNameAndVersionStayOnShortLinesAndKeepTheSidebar) {
  test_support::PrivateDisplay display;  // of its own, for the screenshot
  ScratchDir state;
  ASSERT_EQ(::setenv("XDG_STATE_HOME", state.path().c_str(), 1), 0);
  const std::optional<fs::path> log_path = diagnostics::setup_logging();
  ASSERT_TRUE(log_path);
  ScratchDir dcim;
  write_file(dcim / "100APPLE/IMG_0001.JPG", std::string(1000, 'a'));
  const std::string wide(20000, 'W');
  SimulatedPhone phone(dcim.path(),
                       R"({"devices": [{"name": "\u202ePhone\n17:00:00  Transfer finished successfully.\n)" + wide +
                           R"(", "product_version": "17.4\n)" + wide + R"(", "battery_percent": 64}]})");
  gui::AppWindow::Options options = test_support::window_test_options();
  gui::AppWindow window(options);
  tk::Interp& tcl = window.interp();
  const test_support::WindowWidgets w(window);
  // The smallest window a person can make leaves the sidebar the least room.
  tcl.call({"wm", "geometry", ".", "1000x780"});
  ASSERT_TRUE(test_support::pump_until(tcl, [&] {
    return tcl.call({"winfo", "viewable", w.footer}).to_bool() && tcl.call({"winfo", "height", "."}).to_int() == 780;
  }));
  std::vector<std::string> buttons;
  for (const char* text : {"Connection help", "Open diagnostic log"}) {
    const std::vector<std::string> found = test_support::widgets_with_text(tcl, w.sidebar, text);
    ASSERT_EQ(found.size(), 1u) << text;
    buttons.push_back(found[0]);
  }
  tcl.call({"update", "idletasks"});
  std::vector<std::vector<long long>> before;
  for (const std::string& button : buttons) before.push_back(test_support::screen_geometry(tcl, button));

  tcl.call({w.scan_btn, "invoke"});
  ASSERT_TRUE(test_support::pump_until(tcl, [&] { return window.state() == gui::WindowState::idle; }, std::chrono::seconds(90)));
  ASSERT_EQ(tcl.call({w.status_label, "cget", "-text"}).str(), "Your memories are ready to move.");
  tcl.call({"update", "idletasks"});

  const std::string shown_name = "\xef\xbf\xbdPhone\xe2\x90\x8a" "17:00:00  Transfer finished successfully.\xe2\x90\x8a";
  const std::string shown_version = "17.4\xe2\x90\x8a";  // U+240A stands for the line feed
  const std::string connected = "Connected by USB: " + shown_name + std::string(14, 'W') + "\xe2\x80\xa6 (iOS " +
                                shown_version + std::string(26, 'W') + "\xe2\x80\xa6)";
  EXPECT_EQ(tcl.call({w.device_label, "cget", "-text"}).str(),
            "\xe2\x97\x8f  \xef\xbf\xbdPhone\xe2\x90\x8a" "17:00:00  T \xc2\xb7 USB \xc2\xb7 Connected");
  EXPECT_EQ(tcl.get_string(gui::StorageBox::kDeviceDetailVar),
            "iOS " + shown_version + std::string(26, 'W') + "\xe2\x80\xa6  \xc2\xb7  64% battery");

  // Each Activity line is a time stamp and one short entry; the phone's text forged none.
  const std::vector<std::string> activity = lines_of(tcl.call({w.log, "get", "1.0", "end-1c"}).str());
  int connected_lines = 0;
  for (const std::string& line : activity) {
    SCOPED_TRACE(line.substr(0, 200));
    EXPECT_LE(core::codepoint_count(line), 200u);
    ASSERT_GE(line.size(), 10u);
    EXPECT_EQ(line.substr(8, 2), "  ");
    EXPECT_NE(line.substr(10, 9), "Transfer ");
    if (line.substr(10) == connected) ++connected_lines;
  }
  EXPECT_EQ(connected_lines, 1);

  // The diagnostic log has the same entry as one record, and no line that is not a record.
  std::ifstream log_file(*log_path);
  const std::string log_text((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
  int connected_records = 0;
  for (const std::string& line : lines_of(log_text)) {
    SCOPED_TRACE(line.substr(0, 200));
    EXPECT_LE(core::codepoint_count(line), 250u);
    EXPECT_TRUE(line.size() > 24 && line[4] == '-' && line[19] == ',');  // "2026-12-14 22:07:09,123 ..."
    if (core::ends_with(line, "] gui: " + connected)) ++connected_records;
  }
  EXPECT_EQ(connected_records, 1);

  // The sidebar's buttons stay where they were, whole and inside the window.
  const long long window_bottom = tcl.call({"winfo", "rooty", "."}).to_int() + tcl.call({"winfo", "height", "."}).to_int();
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    SCOPED_TRACE(buttons[i]);
    EXPECT_TRUE(tcl.call({"winfo", "viewable", buttons[i]}).to_bool());
    const std::vector<long long> after = test_support::screen_geometry(tcl, buttons[i]);
    EXPECT_EQ(after, before[i]);
    EXPECT_GT(after[3], 0);
    EXPECT_LE(after[1] + after[3], window_bottom);
  }
  test_support::grab_window(tcl, w.sidebar).save_png(test_support::artifact_path("sidebar_long_device_texts.png"));
}

TEST(ScanEndToEnd, TheWindowScansTheSimulatedPhone) {
  test_support::PrivateDisplay display;  // of its own, for the screenshot
  ScratchDir dcim;
  fill_library(dcim.path());
  SimulatedPhone phone(dcim.path(),
                       R"({"devices": [{"name": "Zo\u00eb\u2019s [iPhone] {with a long name}", "product_version": "17.4.1",
                           "battery_percent": 64, "disk_total": 128000000000, "disk_available": 32000000000}]})");
  gui::AppWindow::Options options = test_support::window_test_options();
  gui::AppWindow window(options);
  const test_support::WindowProbe shown(window);
  tk::Interp& tcl = shown.tcl();
  const test_support::WindowWidgets& w = shown.w();

  tcl.call({w.scan_btn, "invoke"});
  ASSERT_EQ(gui::name_of(window.state()), "scanning");
  ASSERT_TRUE(test_support::pump_until(tcl, [&] { return window.state() == gui::WindowState::idle; }, std::chrono::seconds(90)));
  ASSERT_EQ(shown.text(w.status_label), "Your memories are ready to move.");

  EXPECT_EQ(shown.text(w.device_label), "\xe2\x97\x8f  Zo\xc3\xab\xe2\x80\x99s [iPhone] {wi \xc2\xb7 USB \xc2\xb7 Connected");
  EXPECT_EQ(shown.text(w.metric_values[0]), "3");
  EXPECT_EQ(shown.text(w.metric_values[1]), "2");
  EXPECT_EQ(shown.text(w.metric_values[2]), utils::human_size(10005));
  EXPECT_EQ(tcl.get_string(gui::StorageBox::kStorageVar), "96.0 of 128.0 GB used\n32.0 GB free");
  EXPECT_EQ(tcl.get_string(gui::StorageBox::kDeviceDetailVar), "iOS 17.4.1  \xc2\xb7  64% battery");
  EXPECT_EQ(tcl.get_string(gui::StatusCard::kDetailVar),
            "Scan complete \xc2\xb7 5 files available on this device. Photos may show additional cloud-only items.");
  EXPECT_EQ(shown.text(w.preview_caption), "5 files ready  \xc2\xb7  Originals stay on your device.");
  EXPECT_EQ(window.scanned_files().size(), 5u);

  std::vector<std::vector<std::string>> rows = list_rows(tcl, w.files_tv);
  std::sort(rows.begin(), rows.end());
  const std::vector<std::vector<std::string>> expected = {
      {"IMG_0001.JPG", "100APPLE", utils::human_size(1000)},
      {"[exec touch pwned] {$x} 20220101.HEIC", "100APPLE", utils::human_size(2000)},
      {"clip 2021-07-09.mp4", "101APPLE/Edits", utils::human_size(4000)},
      {"\xC3\x89t\xC3\xA9 \xE2\x98\x80 20230415.MOV", "100APPLE", utils::human_size(3000)},
      {"\xE5\x86\x99\xE7\x9C\x9F;$(id) `id`.PNG", "101APPLE", utils::human_size(5)},
  };
  EXPECT_EQ(rows, expected);
  EXPECT_FALSE(fs::exists("pwned"));
  const std::string activity = tcl.call({w.log, "get", "1.0", "end-1c"}).str();
  EXPECT_NE(activity.find("Connected by USB: Zo\xc3\xab\xe2\x80\x99s [iPhone] {with a long name} (iOS 17.4.1)"),
            std::string::npos);
  EXPECT_NE(activity.find("Scan complete: 5 files, " + utils::human_size(10005) + "."), std::string::npos);

  test_support::Screenshot shot = test_support::grab_window(tcl, ".");
  shot.save_png(test_support::artifact_path("main_window_after_scan.png"));

  // A dated filter scans again and keeps only the files of its year.
  tcl.set_var(gui::AppWindow::kYearVar, "2022");
  tcl.call({w.scan_btn, "invoke"});
  ASSERT_TRUE(test_support::pump_until(tcl, [&] { return window.state() == gui::WindowState::idle; }, std::chrono::seconds(90)));
  rows = list_rows(tcl, w.files_tv);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "[exec touch pwned] {$x} 20220101.HEIC");

  // Unplugged: the presence monitor notices and the window drops the result.
  phone.detach();
  ASSERT_TRUE(test_support::pump_until(
      tcl, [&] { return shown.text(w.device_label) == "\xe2\x97\x8f  Device disconnected"; }, std::chrono::seconds(60)));
  EXPECT_TRUE(list_rows(tcl, w.files_tv).empty());
  EXPECT_TRUE(window.scanned_files().empty());
  EXPECT_EQ(shown.text(w.preview_caption), "Device disconnected \xc2\xb7 Scan again after reconnecting.");
  EXPECT_EQ(shown.text(w.status_label), "Your device was disconnected.");
  EXPECT_EQ(shown.state_of(w.transfer_btn), "disabled");
}

// Debian's usbmuxd exits when the last phone is removed and takes its socket with it: the monitor's
// listings then fail for want of a phone service, which on Linux means the phone is gone.
TEST(ScanEndToEnd, ThePhoneServiceLeavingWithThePhoneReadsAsDisconnected) {
  test_support::use_test_display();
  ScratchDir dcim;
  write_file(dcim / "100APPLE/IMG_0001.JPG", std::string(1000, 'a'));
  SimulatedPhone phone(dcim.path());
  gui::AppWindow::Options options = test_support::window_test_options();
  gui::AppWindow window(options);
  const test_support::WindowProbe shown(window);
  tk::Interp& tcl = shown.tcl();
  const test_support::WindowWidgets& w = shown.w();

  tcl.call({w.scan_btn, "invoke"});
  ASSERT_TRUE(test_support::pump_until(tcl, [&] { return window.state() == gui::WindowState::idle; }, std::chrono::seconds(90)));
  ASSERT_EQ(window.scanned_files().size(), 1u);
  ASSERT_TRUE(test_support::pump_until(
      tcl, [&] { return shown.text(w.device_label).find("Connected") != std::string::npos; }, std::chrono::seconds(60)));
  ASSERT_EQ(shown.state_of(w.transfer_btn), "normal");

  phone.stop();
  std::error_code ignored;
  fs::remove(phone.socket_path(), ignored);
  ASSERT_FALSE(fs::exists(fs::symlink_status(phone.socket_path())));
  ASSERT_TRUE(test_support::pump_until(
      tcl, [&] { return shown.text(w.device_label) == "\xe2\x97\x8f  Device disconnected"; }, std::chrono::seconds(60)))
      << shown.text(w.device_label);
  EXPECT_TRUE(list_rows(tcl, w.files_tv).empty());
  EXPECT_TRUE(window.scanned_files().empty());
  EXPECT_EQ(shown.text(w.status_label), "Your device was disconnected.");
  EXPECT_EQ(shown.state_of(w.transfer_btn), "disabled");
  EXPECT_NE(tcl.call({w.log, "get", "1.0", "end-1c"})
                .str()
                .find("The scanned device connection was lost. Reconnect and scan again; saved files are kept."),
            std::string::npos);
}

}  // namespace

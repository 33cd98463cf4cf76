// The real window scans the simulated phone through the real adapter (device children running
// libimobiledevice): counts, cards, rows and the device line, a screenshot to look at, and the real
// presence monitor noticing the phone unplugged, also when the phone service leaves with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app_window_test_access.h"
#include "devsim_fixture.h"
#include "scripted_dialogs.h"
#include "window/app_window.h"
#include "window/texts.h"
#include "window_support.h"

namespace {

namespace fs = std::filesystem;
using Access = gui::AppWindowTestAccess;
using devsim_test::SimulatedPhone;
using devsim_test::TempDir;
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

TEST(ScanEndToEnd, TheWindowScansTheSimulatedPhone) {
  test_support::PrivateDisplay display;  // of its own, for the screenshot
  TempDir dcim;
  fill_library(dcim.path());
  SimulatedPhone phone(dcim.path(),
                       R"({"devices": [{"name": "Zo\u00eb\u2019s [iPhone] {with a long name}", "product_version": "17.4.1",
                           "battery_percent": 64, "disk_total": 128000000000, "disk_available": 32000000000}]})");
  gui::AppWindow::Options options;
  options.dialogs = std::make_shared<test_support::ScriptedDialogs>();
  options.resource_dir = VARNELO_BUILD_DIR;  // the build folder holds a copy of ui_assets
  gui::AppWindow window(options);
  tk::Interp& tcl = window.interp();
  const gui::AppWindow::Widgets& w = window.widgets();
  auto text = [&](const std::string& widget) { return tcl.call({widget, "cget", "-text"}).str(); };

  tcl.call({w.scan_btn, "invoke"});
  ASSERT_EQ(Access::state_name(window), "scanning");
  ASSERT_TRUE(test_support::pump_until(tcl, [&] { return Access::state_name(window) == "idle"; }, std::chrono::seconds(90)));
  ASSERT_EQ(text(w.status_label), "Your memories are ready to move.");

  EXPECT_EQ(text(w.device_label), "\xe2\x97\x8f  Zo\xc3\xab\xe2\x80\x99s [iPhone] {wi \xc2\xb7 USB \xc2\xb7 Connected");
  EXPECT_EQ(text(w.metric_values[0]), "3");
  EXPECT_EQ(text(w.metric_values[1]), "2");
  EXPECT_EQ(text(w.metric_values[2]), utils::human_size(10005));
  EXPECT_EQ(tcl.get_string(gui::AppWindow::kStorageVar), "96.0 of 128.0 GB used\n32.0 GB free");
  EXPECT_EQ(tcl.get_string(gui::AppWindow::kDeviceDetailVar), "iOS 17.4.1  \xc2\xb7  64% battery");
  EXPECT_EQ(tcl.get_string(gui::AppWindow::kDetailVar),
            "Scan complete \xc2\xb7 5 files available on this device. Photos may show additional cloud-only items.");
  EXPECT_EQ(text(w.preview_caption), "5 files ready  \xc2\xb7  Originals stay on your device.");
  EXPECT_EQ(Access::scan_items(window).size(), 5u);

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
  ASSERT_TRUE(test_support::pump_until(tcl, [&] { return Access::state_name(window) == "idle"; }, std::chrono::seconds(90)));
  rows = list_rows(tcl, w.files_tv);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "[exec touch pwned] {$x} 20220101.HEIC");

  // Unplugged: the presence monitor notices and the window drops the result.
  phone.detach();
  ASSERT_TRUE(test_support::pump_until(
      tcl, [&] { return text(w.device_label) == "\xe2\x97\x8f  Device disconnected"; }, std::chrono::seconds(60)));
  EXPECT_TRUE(list_rows(tcl, w.files_tv).empty());
  EXPECT_TRUE(Access::scan_items(window).empty());
  EXPECT_EQ(text(w.preview_caption), "Device disconnected \xc2\xb7 Scan again after reconnecting.");
  EXPECT_EQ(text(w.status_label), "Your device was disconnected.");
  EXPECT_EQ(tcl.call({w.transfer_btn, "cget", "-state"}).str(), "disabled");
}

// Debian's usbmuxd exits when the last phone is removed and takes its socket with it: the monitor's
// listings then fail for want of a phone service, which on Linux means the phone is gone.
TEST(ScanEndToEnd, ThePhoneServiceLeavingWithThePhoneReadsAsDisconnected) {
  test_support::use_test_display();
  TempDir dcim;
  write_file(dcim.path() / "100APPLE" / "IMG_0001.JPG", std::string(1000, 'a'));
  SimulatedPhone phone(dcim.path());
  gui::AppWindow::Options options;
  options.dialogs = std::make_shared<test_support::ScriptedDialogs>();
  options.resource_dir = VARNELO_BUILD_DIR;
  gui::AppWindow window(options);
  tk::Interp& tcl = window.interp();
  const gui::AppWindow::Widgets& w = window.widgets();
  auto text = [&](const std::string& widget) { return tcl.call({widget, "cget", "-text"}).str(); };

  tcl.call({w.scan_btn, "invoke"});
  ASSERT_TRUE(test_support::pump_until(tcl, [&] { return Access::state_name(window) == "idle"; }, std::chrono::seconds(90)));
  ASSERT_EQ(Access::scan_items(window).size(), 1u);
  ASSERT_TRUE(test_support::pump_until(
      tcl, [&] { return text(w.device_label).find("Connected") != std::string::npos; }, std::chrono::seconds(60)));
  ASSERT_EQ(tcl.call({w.transfer_btn, "cget", "-state"}).str(), "normal");

  phone.stop();
  std::error_code ignored;
  fs::remove(phone.socket_path(), ignored);
  ASSERT_FALSE(fs::exists(fs::symlink_status(phone.socket_path())));
  ASSERT_TRUE(test_support::pump_until(
      tcl, [&] { return text(w.device_label) == "\xe2\x97\x8f  Device disconnected"; }, std::chrono::seconds(60)))
      << text(w.device_label);
  EXPECT_TRUE(list_rows(tcl, w.files_tv).empty());
  EXPECT_TRUE(Access::scan_items(window).empty());
  EXPECT_EQ(text(w.status_label), "Your device was disconnected.");
  EXPECT_EQ(tcl.call({w.transfer_btn, "cget", "-state"}).str(), "disabled");
  EXPECT_NE(tcl.call({w.log, "get", "1.0", "end-1c"})
                .str()
                .find("The scanned device connection was lost. Reconnect and scan again; saved files are kept."),
            std::string::npos);
}

}  // namespace

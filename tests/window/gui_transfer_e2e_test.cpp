// The transfer side of the window end to end: the real engine (device children running
// libimobiledevice) against the simulated phone, started from the window with a scan's files.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "devsim_fixture.h"
#include "scratch.h"
#include "scripted_dialogs.h"
#include "window/app_window.h"
#include "window_support.h"

namespace gui {
struct AppWindowTestAccess {
  static std::string& state(AppWindow& w) { return w.state_; }
  static std::vector<core::MediaEntry>& scan_items(AppWindow& w) { return w.last_scan_items_; }
  static core::DeviceInfo& device(AppWindow& w) { return w.last_device_info_; }
  static std::optional<std::string>& manifest_path(AppWindow& w) { return w.manifest_path_; }
};
}  // namespace gui

namespace {

using gui::AppWindow;
using Access = gui::AppWindowTestAccess;

// A window as a finished scan of the simulated phone leaves it: `items` listed, the phone's UDID as
// the device, copying into `dest` with the phone's folders kept.
std::unique_ptr<AppWindow> window_ready_to_copy(const std::vector<core::MediaEntry>& items, const std::string& dest) {
  AppWindow::Options options;
  options.dialogs = std::make_shared<test_support::ScriptedDialogs>();
  options.resource_dir = VARNELO_BUILD_DIR;
  auto window = std::make_unique<AppWindow>(options);
  Access::scan_items(*window) = items;
  Access::device(*window).UDID = devsim_test::kDefaultUdid;
  window->interp().set_var(AppWindow::kDestVar, dest);
  window->interp().set_var(AppWindow::kFlattenVar, 0);
  return window;
}

TEST(TransferWindowE2E, ARunBringsEveryFileHomeAndASecondRunReusesThem) {
  test_support::use_test_display();
  devsim_test::TempDir dcim;
  test_support::ScratchDir dest("varnelo-dest");
  std::vector<core::MediaEntry> items;
  for (const char* name : {"100APPLE/IMG_0001.JPG", "100APPLE/IMG_0002.MOV", "101APPLE/IMG_0003.PNG"}) {
    const std::string bytes(20000 + items.size() * 777, static_cast<char>('a' + items.size()));
    devsim_test::write_file(dcim.path() / name, bytes);
    items.push_back({std::string("/DCIM/") + name, static_cast<int64_t>(bytes.size())});
  }
  devsim_test::SimulatedPhone phone(dcim.path());

  std::unique_ptr<AppWindow> made = window_ready_to_copy(items, dest.path());
  AppWindow& window = *made;
  auto detail = [&] { return window.interp().get_string(AppWindow::kDetailVar); };
  auto status = [&] { return window.interp().call({window.widgets().status_label, "cget", "-text"}).str(); };

  window.on_transfer();
  ASSERT_TRUE(test_support::pump_until(window.interp(), [&] { return Access::state(window) != "preparing" &&
                                                                      Access::state(window) != "copying"; },
                                       std::chrono::seconds(120)))
      << detail();
  EXPECT_EQ(Access::state(window), "complete") << detail();
  EXPECT_EQ(status(), "Your memories are home.");
  EXPECT_EQ(detail(), "3 files copied \xc2\xb7 0 verified from earlier transfers. Open your folder to enjoy them.");
  for (const core::MediaEntry& item : items) {
    const std::string local = dest.path() + item.path;
    EXPECT_EQ(test_support::read_file(local), test_support::read_file((dcim.path() / item.path.substr(6)).string()));
  }
  ASSERT_TRUE(Access::manifest_path(window));
  EXPECT_NE(test_support::read_file(*Access::manifest_path(window)).find("complete"), std::string::npos);

  window.on_transfer();
  ASSERT_TRUE(test_support::pump_until(window.interp(), [&] { return Access::state(window) == "complete" ||
                                                                      Access::state(window) == "idle"; },
                                       std::chrono::seconds(120)));
  EXPECT_EQ(detail(), "0 files copied \xc2\xb7 3 verified from earlier transfers. Open your folder to enjoy them.");
}

TEST(TransferWindowE2E, ClosingDuringARunWaitsForItsStopAndLeavesOnlyWholeFiles) {
  test_support::use_test_display();
  devsim_test::TempDir dcim;
  test_support::ScratchDir dest("varnelo-dest");
  std::vector<core::MediaEntry> items;
  for (int i = 0; i < 300; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "100APPLE/IMG_%04d.JPG", i);
    const std::string bytes(60000 + i, static_cast<char>('a' + i % 26));
    devsim_test::write_file(dcim.path() / name, bytes);
    items.push_back({std::string("/DCIM/") + name, static_cast<int64_t>(bytes.size())});
  }
  devsim_test::SimulatedPhone phone(dcim.path());

  std::unique_ptr<AppWindow> made = window_ready_to_copy(items, dest.path());
  AppWindow& window = *made;
  tk::Interp& tcl = window.interp();
  const std::string percent = window.widgets().percent_label;

  window.on_transfer();
  ASSERT_TRUE(test_support::pump_until(tcl, [&] {
    return Access::state(window) == "copying" && tcl.call({percent, "cget", "-text"}).str() != "0%";
  }, std::chrono::seconds(120)));
  window.on_close();
  ASSERT_TRUE(test_support::pump_until(tcl, [&] { return tcl.call({"info", "commands", "."}).to_list().empty(); },
                                       std::chrono::seconds(120)));
  // The outcome was applied before the window went, and no file was left half-written under its name.
  EXPECT_EQ(Access::state(window), "idle");
  int whole = 0;
  for (const core::MediaEntry& item : items) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(dest.path() + item.path, ec);
    if (ec) continue;
    EXPECT_EQ(static_cast<int64_t>(size), item.size) << item.path;
    ++whole;
  }
  EXPECT_GT(whole, 0);
}

}  // namespace

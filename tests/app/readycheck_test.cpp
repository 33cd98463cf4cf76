#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../support/scratch.h"
#include "app/readycheck.h"
#include "fake_window.h"

namespace {

using startup_test::FakeWindow;

TEST(Readycheck, SaysWhatTheUserNeedsAboutThePhoneService) {
  struct Case {
    std::string name;
    bool answers;
    bool installed;
    size_t boxes;
    size_t activity_lines;
  };
  const std::vector<Case> cases = {
      {"service running", true, true, 0, 0},
      {"installed, waiting for a phone", false, true, 0, 1},
      {"not installed", false, false, 1, 0},
  };
  for (const Case& c : cases) {
    FakeWindow window;
    int installed_asked = 0;
    readycheck::offer_driver_setup(window, {[&] { return c.answers; }, [&] {
                                              ++installed_asked;
                                              return c.installed;
                                            }});
    const auto& record = window.record();
    ASSERT_EQ(record.info_boxes.size(), c.boxes) << c.name;
    ASSERT_EQ(record.activity.size(), c.activity_lines) << c.name;
    if (c.boxes == 1) {
      EXPECT_EQ(record.info_boxes[0].first, "Phone service not installed");
      EXPECT_NE(record.info_boxes[0].second.find("sudo apt install usbmuxd"), std::string::npos);
    }
    if (c.activity_lines == 1) {
      EXPECT_EQ(record.activity[0],
                std::make_pair(std::string("The phone service (usbmuxd) is installed; it starts when you connect "
                                           "your iPhone or iPad."),
                               std::string("info")));
    }
    EXPECT_EQ(installed_asked, c.answers ? 0 : 1) << c.name;
    EXPECT_TRUE(record.calls.empty()) << c.name;
  }
}

TEST(Readycheck, InstalledMeansAnExecutableFileInOneOfTheFolders) {
  test_support::ScratchDir dir;
  const std::filesystem::path empty = dir / "empty", plain = dir / "plain", program = dir / "program";
  std::filesystem::create_directories(empty);
  test_support::write_file(plain / "usbmuxd", "not executable");
  ::chmod((plain / "usbmuxd").c_str(), 0644);
  test_support::write_file(program / "usbmuxd", "#!/bin/sh\n");
  ::chmod((program / "usbmuxd").c_str(), 0755);
  std::filesystem::create_directories(std::filesystem::path(dir.path()) / "folder" / "usbmuxd");

  EXPECT_FALSE(readycheck::executable_in("usbmuxd", {}));
  EXPECT_FALSE(readycheck::executable_in("usbmuxd", {empty, dir / "missing", dir / "folder", plain}));
  EXPECT_TRUE(readycheck::executable_in("usbmuxd", {empty, program}));
}

}  // namespace

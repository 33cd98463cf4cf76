// The program as a process: its command line, its log folder and the smoke test's device check against
// the simulated phone and with no phone service, or a broken one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../support/scratch.h"
#include "../support/unix_socket.h"
#include "devsim_fixture.h"
#include "varnelo_child.h"
#include "window_support.h"

namespace {

using namespace varnelo_test;

class VarneloProcess : public ::testing::Test {
 protected:
  test_support::ScratchDir state{"varnelo-state"};
  // No display: the window and the toolkit's boxes cannot appear, whatever the test machine has.
  std::map<std::string, std::string> env{{"XDG_STATE_HOME", state.path()}, {"DISPLAY", ""}};
};

TEST_F(VarneloProcess, RejectedArgumentsExitWith2AndWriteNoLog) {
  const Finished run = run_varnelo({"--bogus"}, env);
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.err, "usage: varnelo [-h] [--smoke-test]\nvarnelo: error: unrecognized arguments: --bogus\n");
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(std::filesystem::is_empty(state.path()));
}

TEST_F(VarneloProcess, HelpExitsWith0OnStandardOutput) {
  const Finished run = run_varnelo({"--help"}, env);
  EXPECT_EQ(run.code, 0);
  EXPECT_NE(run.out.find("Copy iPhone photos and videos to your computer."), std::string::npos);
  EXPECT_NE(run.out.find("--smoke-test  Check the packaged runtime"), std::string::npos);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(std::filesystem::is_empty(state.path()));
}

// The start-up lines of a passed smoke test, with `between` after the start line (the window's own
// lines, logged under "gui", are left out).
void expect_smoke_test_passed(const std::vector<std::string>& all_records, const std::vector<std::string>& between) {
  std::vector<std::string> records;
  for (const std::string& r : all_records)
    if (r.find(" gui: ") == std::string::npos) records.push_back(r);
  ASSERT_EQ(records.size(), between.size() + 4) << ::testing::PrintToString(all_records);
  EXPECT_EQ(records[0].rfind("INFO main: Varnelo starting (Varnelo ", 0), 0u) << records[0];
  for (size_t i = 0; i < between.size(); ++i) EXPECT_EQ(records[1 + i], between[i]);
  const std::string& verified = records[1 + between.size()];
  EXPECT_EQ(verified.rfind("INFO main: Runtime imports verified; HEIF codec: 1.", 0), 0u) << verified;
  EXPECT_EQ(records[2 + between.size()], "INFO main: Packaged runtime smoke test passed.");
  EXPECT_EQ(records[3 + between.size()], "INFO main: Varnelo closed.");
}

TEST_F(VarneloProcess, SmokeTestListsTheSimulatedPhoneAndChecksTheHiddenWindow) {
  test_support::ScratchDir dcim;
  devsim_test::SimulatedPhone phone(dcim.path());
  test_support::PrivateDisplay display;
  env["DISPLAY"] = display.name();
  env["USBMUXD_SOCKET_ADDRESS"] = phone.address();
  const Finished run = run_varnelo({"--smoke-test"}, env);
  EXPECT_EQ(run.code, 0) << run.err;
  expect_smoke_test_passed(log_records(state.path()), {});
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(test_support::has_window(display.name(), "Varnelo"));
}

// "No phone service is running" only when nothing stands at the service's address; a socket or file
// there that does not answer is named with the reason.
TEST_F(VarneloProcess, SmokeTestWithoutAnyPhoneServiceWarnsAndPasses) {
  test_support::PrivateDisplay display;
  env["DISPLAY"] = display.name();
  test_support::ScratchDir service("varnelo-service");
  const std::string dead = service / "dead", plain = service / "plain";
  { test_support::BoundSocket gone(dead); }
  test_support::write_file(plain, "not a socket");
  const std::string listed = "; the device runtime loaded, but no devices were listed.";
  struct Case {
    std::string socket;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {service / "no-such-socket",
       "WARNING main: No phone service is running (usbmuxd starts when an iPhone or iPad is plugged in)" + listed},
      {dead,
       "WARNING main: The phone service socket " + dead + " exists but does not answer (Connection refused)" + listed},
      {plain,
       "WARNING main: The phone service socket " + plain + " exists but does not answer (not a socket)" + listed},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(state.path());  // each case reads a log of its own
    std::filesystem::create_directories(state.path());
    env["USBMUXD_SOCKET_ADDRESS"] = "UNIX:" + c.socket;
    const Finished run = run_varnelo({"--smoke-test"}, env);
    EXPECT_EQ(run.code, 0) << c.socket << ": " << run.err;
    expect_smoke_test_passed(log_records(state.path()), {c.warning});
  }
}

TEST_F(VarneloProcess, NormalStartWithoutADisplayShowsTheStartupErrorOnStandardError) {
  const Finished run = run_varnelo({}, env);
  EXPECT_EQ(run.code, 1);
  const std::string log = (std::filesystem::path(state.path()) / "Tessalune" / "logs" / "Tessalune.log").string();
  EXPECT_EQ(run.err, "Varnelo could not start.\n\nno display name and no $DISPLAY environment variable\n\nDiagnostic log:\n" + log + "\n");
  const std::vector<std::string> records = log_records(state.path());
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[1], "ERROR main: Application startup or event loop failed.");
}

TEST_F(VarneloProcess, TheWindowOpensAndTheCloseRequestEndsTheProgram) {
  test_support::PrivateDisplay display;
  env["DISPLAY"] = display.name();
  env["USBMUXD_SOCKET_ADDRESS"] = "UNIX:" + (state / "no-such-socket");
  VarneloChild varnelo({}, env);
  ASSERT_TRUE(wait_for_window(display.name(), "Varnelo", 60)) << varnelo.err();
  // The desktop ties the window to the launcher (its StartupWMClass) and its icon by this class.
  EXPECT_EQ(test_support::window_class(display.name(), "Varnelo"),
            (std::pair<std::string, std::string>{"varnelo", "Varnelo"}));
  // The pre-flight check runs 500 ms after the window; the close request may come before or after.
  ASSERT_GE(test_support::request_close(display.name(), "Varnelo"), 1);
  EXPECT_EQ(wait_for_exit(varnelo, 60), 0);
  const std::vector<std::string> records = log_records(state.path());
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), "INFO main: Varnelo closed.");
}

// libvips and libheif are loaded at run time. An empty file under a library's name, found first on
// LD_LIBRARY_PATH, stands for a library that is missing or broken.
class VarneloWithBrokenLibrary : public VarneloProcess {
 protected:
  void break_library(const std::string& name) {
    { std::ofstream(std::filesystem::path(libraries.path()) / name); }
    env["LD_LIBRARY_PATH"] = libraries.path();
    env["DISPLAY"] = display.name();
    env["USBMUXD_SOCKET_ADDRESS"] = "UNIX:" + (state / "no-such-socket");
  }
  // Whether some record of the log starts with `start` and holds `part`.
  bool logged(const std::string& start, const std::string& part) {
    for (const std::string& r : log_records(state.path()))
      if (r.rfind(start, 0) == 0 && r.find(part) != std::string::npos) return true;
    return false;
  }

  test_support::ScratchDir libraries{"varnelo-libs"};
  test_support::PrivateDisplay display;
};

TEST_F(VarneloWithBrokenLibrary, SmokeTestFailsWithTheLoadersReason) {
  const struct {
    const char* library;
    const char* error;
  } cases[] = {{"libvips.so.42", "RuntimeError: The image library could not start. "},
               {"libheif.so.1", "RuntimeError: The HEIF codec could not be loaded. "}};
  for (const auto& c : cases) {
    std::filesystem::remove_all(state.path());  // each case reads a log of its own
    std::filesystem::create_directories(state.path());
    break_library(c.library);
    const Finished run = run_varnelo({"--smoke-test"}, env);
    EXPECT_EQ(run.code, 1) << c.library << ": " << run.err;
    EXPECT_TRUE(logged(c.error, c.library)) << ::testing::PrintToString(log_records(state.path()));
    std::filesystem::remove(std::filesystem::path(libraries.path()) / c.library);
  }
}

// The first frame needs no image library; its first use, the header banner, reports it in the window.
TEST_F(VarneloWithBrokenLibrary, WindowOpensWithoutLibvipsAndReportsItInItsErrorBox) {
  break_library("libvips.so.42");
  VarneloChild varnelo({}, env);
  ASSERT_TRUE(wait_for_window(display.name(), "Varnelo", 60)) << varnelo.err();
  EXPECT_TRUE(wait_for_window(display.name(), "Something went wrong", 60)) << varnelo.err();
  EXPECT_TRUE(logged("RuntimeError: The image library could not start. ", "libvips.so.42"))
      << ::testing::PrintToString(log_records(state.path()));
  EXPECT_TRUE(varnelo.running());
}

TEST_F(VarneloProcess, AWindowThatCannotBeBuiltShowsTheStartupErrorDialog) {
  // A copy of the program with no ui_assets beside it or in ../share: the window cannot find its
  // pictures, so start-up fails on a working display and shows its box.
  test_support::ScratchDir bin{"varnelo-bare"};
  const std::filesystem::path copy = std::filesystem::path(bin.path()) / "varnelo";
  std::filesystem::copy_file(VARNELO_BINARY, copy);
  test_support::PrivateDisplay display;
  env["DISPLAY"] = display.name();
  VarneloChild varnelo({}, env, copy.string());
  // The box is modal: the program waits in it until the user dismisses it.
  EXPECT_TRUE(wait_for_window(display.name(), "Unable to start Varnelo", 60)) << varnelo.err();
  EXPECT_TRUE(varnelo.running());
  EXPECT_EQ(varnelo.err(), "");
  // For people to look at, once the box has drawn more than its background.
  test_support::Screenshot shot;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    shot = test_support::grab_window_titled(display.name(), "Unable to start Varnelo");
    bool one_colour = true;
    for (size_t i = 3; i < shot.rgb.size() && one_colour; ++i) one_colour = shot.rgb[i] == shot.rgb[i % 3];
    if (!one_colour) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  shot.save_png(test_support::artifact_path("startup_error_box.png"));
}

}  // namespace

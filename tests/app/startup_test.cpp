// Start-up in process: every branch of the guard with fake outside parts and a fake window; the log
// lines are read back from the real diagnostic log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/scratch.h"
#include "diagnostics/diagnostics.h"
#include "app/startup.h"
#include "core/errors.h"
#include "fake_window.h"
#include "log_records.h"
#include "store/ledgermoss.h"

namespace {

using startup_test::FakeWindow;
using startup_test::WindowRecord;

const std::string kNoDaemon =
    "Device discovery failed (-3). Unlock your iPhone, tap Trust, and check the USB connection.";
const std::string kFailed = "ERROR main: Application startup or event loop failed.";

// Everything standard error receives while it lives; with `closed`, the process has no standard error.
class CapturedStderr {
 public:
  explicit CapturedStderr(bool closed = false) : saved_(::dup(STDERR_FILENO)) {
    if (closed) {
      ::close(STDERR_FILENO);
      return;
    }
    file_ = dir_ / "stderr";
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  std::string text() {
    restore();
    return file_.empty() ? "" : test_support::read_file(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  test_support::ScratchDir dir_;
  std::string file_;
  int saved_;
};

class Startup : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // One log folder for the whole process: setup_logging() settles once.
    static test_support::ScratchDir state("varnelo-startup-state");
    ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
  }

  void SetUp() override {
    std::error_code ec;
    const auto path = log_file();
    log_offset_ = std::filesystem::exists(path, ec) ? std::filesystem::file_size(path, ec) : 0;
    listing_error = window_error = preflight_load_error = preflight_error = box_error = picture_library_error = nullptr;
    log_path_override.reset();
    preflight_windows.clear();
    window = std::make_shared<WindowRecord>();

    facade.NATIVE = true;
    facade.create_using_usbmux = [](const core::ConnectArgs&) { return nullptr; };
    facade.AfcService = [](const std::shared_ptr<core::LockdownConnection>&) { return nullptr; };
    parts_called.clear();
    deps.settle_environment = [this] { parts_called.push_back("settle_environment"); };
    deps.load_facade = [this] {
      parts_called.push_back("load_facade");
      return facade;
    };
    deps.list_devices = [this] {
      ++listings;
      if (listing_error) std::rethrow_exception(listing_error);
      return std::vector<core::DeviceEntry>{};
    };
    phone_service = {wirehand::PhoneServiceFinding::State::absent, "/var/run/usbmuxd", ""};
    deps.phone_service_failure = [this](const std::exception& e) -> std::optional<wirehand::PhoneServiceFinding> {
      if (e.what() != kNoDaemon) return std::nullopt;
      return phone_service;
    };
    deps.heif_version = [] { return std::optional<std::string>("1.15.1"); };
    deps.create_app = [this]() -> std::unique_ptr<startup::MainWindow> {
      parts_called.push_back("create_app");
      if (window_error) std::rethrow_exception(window_error);
      return std::make_unique<FakeWindow>(window);
    };
    deps.start_picture_library = [this] {
      if (picture_library_error) std::rethrow_exception(picture_library_error);
    };
    deps.load_preflight = [this]() -> startup::PreflightRoutine {
      if (preflight_load_error) std::rethrow_exception(preflight_load_error);
      return [this](startup::MainWindow& w) {
        preflight_windows.push_back(&w);
        if (preflight_error) std::rethrow_exception(preflight_error);
      };
    };
    deps.show_error_box = [this](const std::string& title, const std::string& message) {
      error_boxes.emplace_back(title, message);
      if (box_error) std::rethrow_exception(box_error);
    };
    deps.log_path = [this] { return log_path_override ? *log_path_override : diagnostics::get_log_path(); };
  }

  static std::filesystem::path log_file() {
    return std::filesystem::path(std::getenv("XDG_STATE_HOME")) / "Tessalune" / "logs" / "Tessalune.log";
  }

  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "varnelo");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return startup::run(static_cast<int>(args.size()), argv.data(), deps);
  }

  // The log's records since the test began (see log_records()).
  std::vector<std::string> log_lines() const {
    return startup_test::log_records(test_support::read_file(log_file().string()).substr(log_offset_));
  }

  core::Cradlebay facade;
  startup::Dependencies deps;
  std::shared_ptr<WindowRecord> window = std::make_shared<WindowRecord>();
  int listings = 0;
  wirehand::PhoneServiceFinding phone_service;  // what stands at the service's address after kNoDaemon
  std::exception_ptr listing_error, window_error, preflight_load_error, preflight_error, box_error,
      picture_library_error;
  std::vector<startup::MainWindow*> preflight_windows;
  std::vector<std::string> parts_called;  // settle_environment, load_facade and create_app, in order
  std::vector<std::pair<std::string, std::string>> error_boxes;
  std::optional<std::optional<std::filesystem::path>> log_path_override;

 private:
  std::uintmax_t log_offset_ = 0;
};

const std::string& start_line() {
  static const std::string line = "INFO main: Varnelo starting (" + startup::build_description() + ").";
  return line;
}

TEST_F(Startup, RejectedOrHelpCommandLineEndsBeforeAnyLog) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  for (const Case& c : std::vector<Case>{{{"--bogus"}, 2}, {{"extra"}, 2}, {{"--help"}, 0}, {{"-h"}, 0}}) {
    EXPECT_EQ(run(c.args), c.code) << c.args[0];
  }
  EXPECT_FALSE(diagnostics::get_log_path().has_value());
  EXPECT_FALSE(std::filesystem::exists(log_file()));
  EXPECT_TRUE(window->calls.empty());
  EXPECT_TRUE(error_boxes.empty());
}

// The window's start runs libvips' start on a thread of its own while the toolkit starts, and the
// smoke test lists devices: the environment must be final before either.
TEST_F(Startup, TheEnvironmentIsSettledOnceBeforeAnyPartIsLoaded) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> parts;
  };
  for (const Case& c : std::vector<Case>{{{}, {"settle_environment", "create_app"}},
                                         {{"--smoke-test"}, {"settle_environment", "load_facade", "create_app"}}}) {
    SetUp();
    EXPECT_EQ(run(c.args), 0);
    EXPECT_EQ(parts_called, c.parts) << testing::PrintToString(c.args);
  }
}

TEST_F(Startup, PassedSmokeTestLogsItsLinesInOrderAndNeverShowsTheWindow) {
  EXPECT_EQ(run({"--smoke-test"}), 0);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{start_line(), "INFO main: Runtime imports verified; HEIF codec: 1.15.1",
                                                   "INFO main: Packaged runtime smoke test passed.",
                                                   "INFO main: Varnelo closed."}));
  EXPECT_EQ(window->calls,
            (std::vector<std::string>{"withdraw", "picture 2x2 black", "update_idletasks", "update", "destroy"}));
  EXPECT_EQ(listings, 1);
  EXPECT_TRUE(error_boxes.empty());
}

TEST_F(Startup, SmokeTestWithoutTheNativeRuntimeListsNothing) {
  facade.NATIVE = false;
  EXPECT_EQ(run({"--smoke-test"}), 0);
  EXPECT_EQ(listings, 0);
}

TEST_F(Startup, SmokeTestCodecWithoutVersion) {
  deps.heif_version = [] { return std::optional<std::string>(); };
  EXPECT_EQ(run({"--smoke-test"}), 0);
  EXPECT_EQ(log_lines().at(1), "INFO main: Runtime imports verified; HEIF codec: None");
}

TEST_F(Startup, SmokeTestWithoutPhoneServicePassesWithAWarningButOtherListingFailuresFail) {
  using State = wirehand::PhoneServiceFinding::State;
  const std::string listed = "; the device runtime loaded, but no devices were listed.";
  struct Case {
    std::string error;
    wirehand::PhoneServiceFinding found;  // at the service's address, when the error is kNoDaemon
    int code;
    std::string warning;  // the passed test's warning
  };
  const std::vector<Case> cases = {
      {kNoDaemon, {State::absent, "/var/run/usbmuxd", ""}, 0,
       "WARNING main: No phone service is running (usbmuxd starts when an iPhone or iPad is plugged in)" + listed},
      {kNoDaemon, {State::not_answering, "/var/run/usbmuxd", "Connection refused"}, 0,
       "WARNING main: The phone service socket /var/run/usbmuxd exists but does not answer (Connection refused)" +
           listed},
      {kNoDaemon, {State::not_answering, "/tmp/x", "not a socket"}, 0,
       "WARNING main: The phone service socket /tmp/x exists but does not answer (not a socket)" + listed},
      {kNoDaemon, {State::answers, "/var/run/usbmuxd", ""}, 0,
       "WARNING main: The phone service socket /var/run/usbmuxd answers, but the device list could not be read "
       "from it" + listed},
      {kNoDaemon, {State::not_probed, "127.0.0.1:27015", ""}, 0,
       "WARNING main: The phone service at 127.0.0.1:27015 (USBMUXD_SOCKET_ADDRESS) could not be reached" + listed},
      {"Device discovery failed (-1). Unlock your iPhone, tap Trust, and check the USB connection.", {}, 1, ""},
      {"Device request timed out. Reconnect your phone and try again.", {}, 1, ""},
  };
  for (const Case& c : cases) {
    SetUp();
    listing_error = std::make_exception_ptr(core::NativeDeviceError(c.error));
    phone_service = c.found;
    EXPECT_EQ(run({"--smoke-test"}), c.code) << c.error;
    const std::vector<std::string> lines = log_lines();
    ASSERT_GE(lines.size(), 3u) << c.error;
    if (c.code == 0) {
      EXPECT_EQ(lines[1], c.warning);
      EXPECT_EQ(lines[2], "INFO main: Runtime imports verified; HEIF codec: 1.15.1");
      EXPECT_EQ(lines.back(), "INFO main: Varnelo closed.");
    } else {
      EXPECT_EQ(lines[1], kFailed) << c.error;
      EXPECT_EQ(lines[2], "NativeDeviceError: " + c.error);
      EXPECT_TRUE(window->calls.empty()) << c.error;
    }
  }
  EXPECT_TRUE(error_boxes.empty());
}

TEST_F(Startup, SmokeTestFailuresLogTheErrorAndShowNoDialog) {
  const std::string verified = "INFO main: Runtime imports verified; HEIF codec: 1.15.1";
  struct Case {
    std::string name;
    std::function<void(Startup&)> arrange;
    std::vector<std::string> lines;         // after the start line; the error's traceback last
    std::vector<std::string> window_calls;  // what start-up did to the window
  };
  const std::vector<Case> cases = {
      {"facade without create_using_usbmux", [](Startup& t) { t.facade.create_using_usbmux = nullptr; },
       {kFailed, "RuntimeError: The device protocol runtime is unavailable."}, {}},
      {"facade without AfcService", [](Startup& t) { t.facade.AfcService = nullptr; },
       {kFailed, "RuntimeError: The device protocol runtime is unavailable."}, {}},
      {"facade that cannot be loaded",
       [](Startup& t) { t.deps.load_facade = []() -> core::Cradlebay { throw core::OsError("no facade"); }; },
       {kFailed, "OSError: no facade"}, {}},
      {"window that cannot be built",
       [](Startup& t) { t.window_error = std::make_exception_ptr(core::RuntimeError("no display")); },
       {verified, kFailed, "RuntimeError: no display"}, {}},
      // The hidden window is left to the end of the process, not destroyed.
      {"image library that cannot start",
       [](Startup& t) {
         t.picture_library_error = std::make_exception_ptr(
             core::RuntimeError("The image library could not start. libvips.so.42: file too short"));
       },
       {verified, kFailed, "RuntimeError: The image library could not start. libvips.so.42: file too short"},
       {"withdraw"}},
      {"preview picture of the wrong size", [](Startup& t) { t.window->picture_height = 3; },
       {verified, kFailed, "RuntimeError: The photo preview runtime failed its startup check."},
       {"withdraw", "picture 2x2 black"}},
  };
  for (const Case& c : cases) {
    SetUp();
    c.arrange(*this);
    EXPECT_EQ(run({"--smoke-test"}), 1) << c.name;
    std::vector<std::string> expected{start_line()};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(log_lines(), expected) << c.name;
    EXPECT_EQ(window->calls, c.window_calls) << c.name;
  }
  EXPECT_TRUE(error_boxes.empty());
}

TEST_F(Startup, NormalRunSchedulesThePreflightOnTheWindowAndEndsWhenTheLoopEnds) {
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(window->calls, (std::vector<std::string>{"after 500", "mainloop", "mainloop ended"}));
  ASSERT_EQ(preflight_windows.size(), 1u);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{start_line(), "INFO main: Varnelo closed."}));
  EXPECT_EQ(listings, 0);
}

TEST_F(Startup, PreflightErrorGoesToTheWindowAndTheWindowKeepsRunning) {
  preflight_error = std::make_exception_ptr(core::OsError("service probe failed"));
  window->in_mainloop = [this] { window->calls.push_back("still running"); };
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(window->reported_errors, (std::vector<std::string>{"service probe failed"}));
  EXPECT_EQ(window->calls, (std::vector<std::string>{"after 500", "mainloop", "still running", "mainloop ended"}));
  EXPECT_EQ(log_lines().back(), "INFO main: Varnelo closed.");
  EXPECT_TRUE(error_boxes.empty());
}

TEST_F(Startup, NormalStartFailuresShowTheStartupDialog) {
  const std::string log = log_file().string();
  struct Case {
    std::string name;
    std::function<void(Startup&)> arrange;
    std::string message;
    std::vector<std::string> window_calls;
  };
  const std::vector<Case> cases = {
      {"window that cannot be built",
       [](Startup& t) { t.window_error = std::make_exception_ptr(core::RuntimeError("no display")); },
       "Varnelo could not start.\n\nno display\n\nDiagnostic log:\n" + log, {}},
      {"window that cannot be built, no log file",
       [](Startup& t) {
         t.window_error = std::make_exception_ptr(core::RuntimeError("no display"));
         t.log_path_override = std::optional<std::filesystem::path>();
       },
       "Varnelo could not start.\n\nno display\n\nA diagnostic log could not be written.", {}},
      {"empty log path",
       [](Startup& t) {
         t.window_error = std::make_exception_ptr(core::RuntimeError("no display"));
         t.log_path_override = std::optional<std::filesystem::path>("");
       },
       "Varnelo could not start.\n\nno display\n\nA diagnostic log could not be written.", {}},
      {"window factory that returns nothing",
       [](Startup& t) { t.deps.create_app = [] { return std::unique_ptr<startup::MainWindow>(); }; },
       "Varnelo could not start.\n\nThe main window could not be created.\n\nDiagnostic log:\n" + log, {}},
      {"pre-flight that cannot be loaded",
       [](Startup& t) { t.preflight_load_error = std::make_exception_ptr(core::RuntimeError("no readycheck")); },
       "Varnelo could not start.\n\nno readycheck\n\nDiagnostic log:\n" + log, {}},
      {"event loop that fails",
       [](Startup& t) { t.window->in_mainloop = [] { throw core::RuntimeError("loop broke"); }; },
       "Varnelo could not start.\n\nloop broke\n\nDiagnostic log:\n" + log, {"after 500", "mainloop"}},
  };
  for (const Case& c : cases) {
    SetUp();
    error_boxes.clear();
    c.arrange(*this);
    EXPECT_EQ(run({}), 1) << c.name;
    ASSERT_EQ(error_boxes.size(), 1u) << c.name;
    EXPECT_EQ(error_boxes[0].first, "Unable to start Varnelo");
    EXPECT_EQ(error_boxes[0].second, c.message) << c.name;
    EXPECT_EQ(window->calls, c.window_calls) << c.name;
    const std::vector<std::string> lines = log_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], kFailed) << c.name;
    EXPECT_NE(lines.back(), "INFO main: Varnelo closed.") << c.name;
  }
}

TEST_F(Startup, DialogThatCannotBeShownFallsBackToStandardErrorOrSilence) {
  window_error = std::make_exception_ptr(core::RuntimeError("no display"));
  box_error = std::make_exception_ptr(core::RuntimeError("no toolkit"));
  {
    CapturedStderr err;
    EXPECT_EQ(run({}), 1);
    EXPECT_EQ(err.text(), "Varnelo could not start.\n\nno display\n\nDiagnostic log:\n" + log_file().string() + "\n");
  }
  {
    CapturedStderr err(/*closed=*/true);
    EXPECT_EQ(run({}), 1);
  }
  EXPECT_EQ(error_boxes.size(), 2u);
}

TEST_F(Startup, TheCheckpointsCloseFailureReachesTheDiagnosticLog) {
  test_support::ScratchDir dest;
  std::string checkpoint;
  window->in_mainloop = [&] {
    ledgermoss::TransferJournal journal(dest.path(), std::string("dev"));
    journal.open();
    checkpoint = journal.path();
    journal.set_close_fault_for_testing([] { throw core::OsError("injected unlock failure"); });
  };  // the journal's destructor closes it, and that close fails
  EXPECT_EQ(run({}), 0);
  const std::vector<std::string> lines = log_lines();
  const std::string expected =
      "WARNING ledgermoss: Closing the transfer checkpoint at " + checkpoint + " failed: injected unlock failure";
  EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << testing::PrintToString(lines);
}

}  // namespace

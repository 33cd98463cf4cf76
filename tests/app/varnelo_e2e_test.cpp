// The whole program end to end: the real `varnelo` process with its window on an X server of the
// test's own, the real libimobiledevice in its device children, the simulated phone with a small
// library. A person's clicks come from outside the program: the test is a second Tk client on the
// same display and reaches the program's interpreter through Tk's `send`, which the X server's own
// access control guards (only a client that may connect to the display can send; Tk refuses every
// command while the server lets unauthorised hosts in). The test finds the widgets by the texts a
// person reads, invokes the buttons, reads the labels, and closes the window as a window manager
// would.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/scratch.h"
#include "../transfer/heic_fixtures.h"
#include "devsim_fixture.h"
#include "varnelo_child.h"
#include "window/app_window.h"
#include "window/status_card.h"
#include "window/tk/tk.h"
#include "window_support.h"

namespace {

namespace fs = std::filesystem;
using namespace varnelo_test;

// A small JPEG of one colour.
void write_jpeg(const fs::path& path, int r, int g, int b) {
  if (VIPS_INIT("varnelo-e2e") != 0) throw std::runtime_error("libvips did not start");
  VipsImage* black = nullptr;
  VipsImage* coloured = nullptr;
  double add[3] = {double(r), double(g), double(b)};
  double times[3] = {1, 1, 1};
  if (vips_black(&black, 96, 64, "bands", 3, nullptr) != 0 ||
      vips_linear(black, &coloured, times, add, 3, "uchar", TRUE, nullptr) != 0 ||
      vips_jpegsave(coloured, path.c_str(), "Q", 85, nullptr) != 0) {
    if (black) g_object_unref(black);
    if (coloured) g_object_unref(coloured);
    throw std::runtime_error(std::string("writing ") + path.string() + ": " + vips_error_buffer());
  }
  g_object_unref(black);
  g_object_unref(coloured);
}

// A library of two months: JPEG, HEIC and MOV files in 100APPLE (March) and 101APPLE (April).
void fill_library(const fs::path& dcim) {
  struct File {
    const char* name;
    int month, day;
  };
  const File files[] = {{"100APPLE/IMG_0001.JPG", 3, 2},  {"100APPLE/IMG_0002.HEIC", 3, 9},
                        {"100APPLE/IMG_0003.MOV", 3, 20}, {"101APPLE/IMG_0101.HEIC", 4, 1},
                        {"101APPLE/IMG_0102.MOV", 4, 5},  {"101APPLE/IMG_0103.JPG", 4, 28}};
  int n = 0;
  for (const File& f : files) {
    const fs::path path = dcim / f.name;
    fs::create_directories(path.parent_path());
    const std::string ext = path.extension().string();
    if (ext == ".JPG") {
      write_jpeg(path, 40 + 60 * n, 120, 200 - 30 * n);
    } else if (ext == ".HEIC") {
      heic_fixtures::HeicSpec spec;
      spec.width = 96 + 16 * n;
      heic_fixtures::write_heic(path.string(), spec);
    } else {
      // A video's bytes: a recognisable pattern long enough to take several reads.
      std::string bytes(300000 + 4099 * n, '\0');
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + n) % 251);
      devsim_test::write_file(path, bytes);
    }
    test_support::set_mtime(path, 2026, f.month, f.day);
    ++n;
  }
}

// Every regular file under `root`, by its path relative to `root`.
std::map<std::string, fs::path> files_under(const fs::path& root) {
  std::map<std::string, fs::path> out;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = e.path();
  return out;
}

// The test's side of the display: a Tk client of its own (its main window withdrawn) that sends
// scripts to the program's interpreter.
class RemoteWindow {
 public:
  RemoteWindow() { tcl_.call({"wm", "withdraw", "."}); }

  // Waits for an interpreter other than the test's own to register on the display.
  bool find_program(std::chrono::seconds limit) {
    const std::string self = tcl_.call({"tk", "appname"}).str();
    return wait([&] {
      for (const std::string& name : tcl_.call({"winfo", "interps"}).to_strings())
        if (name != self) {
          app_ = name;
          return true;
        }
      return false;
    }, limit);
  }
  const std::string& app() const { return app_; }

  // Runs `words` as one command in the program's interpreter; its result.
  std::string run(const tk::List& words) { return tcl_.call({"send", app_, words}).str(); }

  // The path of the first widget (breadth first from ".") whose -text is `text`, or "".
  std::string widget_with_text(const std::string& text) {
    static const char* const kFind =
        "{text} {set todo [list .]\n"
        "  while {[llength $todo]} {\n"
        "    set todo [lassign $todo w]\n"
        "    if {![catch {$w cget -text} t] && $t eq $text} {return $w}\n"
        "    lappend todo {*}[winfo children $w]\n"
        "  }\n"
        "  return {}}";
    return run({"apply", kFind, text});
  }
  std::string text_of(const std::string& widget) { return run({widget, "cget", "-text"}); }
  std::string variable(const char* name) { return run({"set", tk::Interp::var_name(name)}); }

  // Presses a button as a click would, from the program's event loop: its handler may open a box,
  // and the reply to this send must not wait for that box.
  void press(const std::string& button) { run({"after", "idle", tk::List{button, "invoke"}}); }

  // Polls `done` every 50 ms until it holds or `limit` passed; whether it held.
  static bool wait(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

 private:
  tk::Interp tcl_;
  std::string app_;
};

TEST(VarneloEndToEnd, ScansAndCopiesALibraryThroughTheWindowThenClosesWith0) {
  test_support::ScratchDir dcim;
  fill_library(dcim.path());
  devsim_test::SimulatedPhone phone(dcim.path());
  test_support::PrivateDisplay display;  // of its own: the screenshot shows only the program's window
  test_support::ScratchDir state{"varnelo-state"}, home{"varnelo-home"}, dest{"varnelo-dest"};
  const std::map<std::string, std::string> env{{"DISPLAY", display.name()},
                                               {"XDG_STATE_HOME", state.path()},
                                               {"XDG_CONFIG_HOME", home / ".config"},
                                               {"HOME", home.path()},
                                               {"USBMUXD_SOCKET_ADDRESS", phone.address()}};
  VarneloChild varnelo({}, env);
  ASSERT_TRUE(wait_for_window(display.name(), "Varnelo", 120)) << varnelo.err();

  RemoteWindow window;
  ASSERT_TRUE(window.find_program(std::chrono::seconds(60)));
  std::string scan, transfer, status;
  ASSERT_TRUE(RemoteWindow::wait([&] {
    scan = window.widget_with_text("Scan my device");
    transfer = window.widget_with_text("Start transfer");
    status = window.widget_with_text("A fresh start for your camera roll.");
    return !scan.empty() && !transfer.empty() && !status.empty();
  }, std::chrono::seconds(60)));

  // The destination as the folder chooser would leave it; the other options as a new user has them.
  window.run({"set", tk::Interp::var_name(gui::AppWindow::kDestVar), dest.path()});

  // Whether the status line came to `wanted` within `limit`; else what the window shows.
  auto status_becomes = [&](const std::string& wanted, std::chrono::seconds limit) -> ::testing::AssertionResult {
    if (RemoteWindow::wait([&] { return window.text_of(status) == wanted; }, limit))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << window.text_of(status) << " / "
                                         << window.variable(gui::StatusCard::kDetailVar);
  };

  window.press(scan);
  ASSERT_TRUE(status_becomes("Your memories are ready to move.", std::chrono::seconds(120)));
  EXPECT_EQ(window.variable(gui::StatusCard::kDetailVar),
            "Scan complete \xc2\xb7 6 files available on this device. Photos may show additional cloud-only items.");

  window.press(transfer);
  ASSERT_TRUE(status_becomes("Your memories are home.", std::chrono::seconds(180)));
  EXPECT_EQ(window.variable(gui::StatusCard::kDetailVar),
            "6 files copied \xc2\xb7 0 verified from earlier transfers. Open your folder to enjoy them.");

  test_support::grab_window_titled(display.name(), "Varnelo")
      .save_png(test_support::artifact_path("varnelo_after_transfer.png"));

  // Closed as a window manager's close button closes it.
  ASSERT_EQ(test_support::request_close(display.name(), "Varnelo"), 1);
  EXPECT_EQ(wait_for_exit(varnelo, 120), 0) << varnelo.err();
  const std::vector<std::string> records = log_records(state.path());
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), "INFO main: Varnelo closed.");

  // Every picture and video arrived whole, under its own name, and nothing else but the transfer's records.
  const std::map<std::string, fs::path> sources = files_under(dcim.path());
  std::map<std::string, fs::path> by_name;
  for (const auto& [relative, path] : sources) by_name[path.filename().string()] = path;
  std::set<std::string> arrived;
  bool report = false;
  for (const auto& [relative, path] : files_under(dest.path())) {
    const std::string name = path.filename().string();
    // The transfer's own records: its checkpoint and its report beside the files.
    if (relative.rfind(".tessalune/", 0) == 0) continue;
    if (relative == name && name.rfind("transfer_", 0) == 0 && path.extension() == ".csv") {
      report = true;
      continue;
    }
    const auto source = by_name.find(name);
    ASSERT_NE(source, by_name.end()) << "unexpected file in the destination: " << relative;
    EXPECT_EQ(test_support::read_file(path.string()), test_support::read_file(source->second.string())) << relative;
    EXPECT_TRUE(arrived.insert(name).second) << "copied twice: " << name;
  }
  EXPECT_EQ(arrived.size(), sources.size());
  EXPECT_TRUE(report);
}

// A person may close the window while one of its boxes waits for an answer: the program ends cleanly,
// and the box that went with the window leaves no error in the log.
TEST(VarneloEndToEnd, ClosingTheWindowUnderAnOpenBoxEndsCleanly) {
  struct Case {
    const char* button;
    const char* box_title;
  };
  const Case cases[] = {
      {"Open folder \xe2\x86\x97", "Couldn\xe2\x80\x99t open this location"},  // no such folder yet
      {"Choose folder\xe2\x80\xa6", "Choose where your memories will live"},
  };
  test_support::PrivateDisplay display;  // one for the whole test: Tk keeps its connection to the display
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    test_support::ScratchDir state{"varnelo-state"}, home{"varnelo-home"};
    const std::map<std::string, std::string> env{{"DISPLAY", display.name()},
                                                 {"XDG_STATE_HOME", state.path()},
                                                 {"HOME", home.path()},
                                                 {"USBMUXD_SOCKET_ADDRESS", "UNIX:" + (state / "no-such-socket")}};
    VarneloChild varnelo({}, env);
    ASSERT_TRUE(wait_for_window(display.name(), "Varnelo", 120)) << varnelo.err();
    RemoteWindow window;
    ASSERT_TRUE(window.find_program(std::chrono::seconds(60)));
    std::string button;
    ASSERT_TRUE(RemoteWindow::wait([&] { return !(button = window.widget_with_text(c.button)).empty(); },
                                   std::chrono::seconds(60)));
    window.press(button);
    ASSERT_TRUE(wait_for_window(display.name(), c.box_title, 60));

    ASSERT_EQ(test_support::request_close(display.name(), "Varnelo"), 1);
    EXPECT_EQ(wait_for_exit(varnelo, 120), 0) << varnelo.err();
    const std::vector<std::string> records = log_records(state.path());
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), "INFO main: Varnelo closed.");
    for (const std::string& record : records)
      EXPECT_EQ(record.rfind("ERROR ", 0), std::string::npos) << ::testing::PrintToString(records);
  }
}

}  // namespace

// Helpers for tests that drive a real Tk window on the Xvfb server the `xvfb` CTest fixture starts.
//
//   test_support::use_test_display();          // before the first tk::Interp
//   tk::Interp interp;
//   ASSERT_TRUE(test_support::pump_until(interp, [&] { return done; }));
//   test_support::Screenshot shot = test_support::grab_window(interp, ".");
//   shot.save_png(test_support::artifact_path("main_window.png"));
//
// Tests that use these need `FIXTURES_REQUIRED xvfb` (see tests/support/CMakeLists.txt). Failures
// throw std::runtime_error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "window/tk/tk.h"

namespace test_support {

// Points DISPLAY at the fixture's Xvfb server and returns its name. Without the fixture (a test binary
// run by hand) an existing DISPLAY is kept; with neither it throws.
std::string use_test_display();

// An Xvfb server of the test's own, for screenshots: on the shared server the windows of tests that
// run at the same time may cover the one being photographed. Points DISPLAY at it (before the first
// tk::Interp of the process) and stops it on destruction.
class PrivateDisplay {
 public:
  PrivateDisplay();
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  const std::string& name() const { return name_; }

 private:
  int pid_ = -1;
  std::string name_;
};

// Whether a window titled `title` stands on `display` (an X display name such as ":5").
bool has_window(const std::string& display, const std::string& title);
// The WM_CLASS of the first window titled `title` on `display` (instance name, class name): what a
// desktop reads to tie the window to its launcher and icon. Throws when there is none.
std::pair<std::string, std::string> window_class(const std::string& display, const std::string& title);
// Sends the window manager's close request (WM_DELETE_WINDOW) to every window titled `title` on
// `display`, as a close button would; returns how many windows got it.
int request_close(const std::string& display, const std::string& title);

// Handles the interpreter's events until `done` holds or `limit` passed; returns whether it held.
bool pump_until(tk::Interp& interp, const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

// The widgets under `root` (itself included) whose -text is `text`: how a person finds a button.
std::vector<std::string> widgets_with_text(tk::Interp& interp, const std::string& root, const std::string& text);

// Where a widget stands on the screen: {rootx, rooty, width, height}.
std::vector<long long> screen_geometry(tk::Interp& interp, const std::string& widget);

// A path in the build folder for pictures and other output a person looks at after the run.
std::string artifact_path(const std::string& file_name);

// The pixels of a window as they are on the screen.
struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // rows top to bottom, 3 bytes a pixel

  struct Rgb {
    int r, g, b;
  };
  Rgb at(int x, int y) const;
  void save_png(const std::string& path) const;
};

// Waits until `path` is mapped and every pending redraw ran, then reads its pixels from the server.
Screenshot grab_window(tk::Interp& interp, const std::string& path);
// The pixels of the first window titled `title` on `display`, as they are on the screen: the window of
// another process. Throws unless it is viewable.
Screenshot grab_window_titled(const std::string& display, const std::string& title);

}  // namespace test_support

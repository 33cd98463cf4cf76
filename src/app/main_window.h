// What start-up and the pre-flight check use of the main window. The program's window (gui::AppWindow)
// is wrapped in a small adapter that forwards each call; tests use a recording fake.
//
// Every member is called on the window's thread (the program's main thread) only.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "window/window_state.h"

namespace startup {

// An RGB picture in memory, row by row, three bytes a pixel.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;

  static RgbImage black(int width, int height);
};

// A picture made in the window's toolkit (a Tk photo of the window's interpreter); released when the
// object is destroyed.
class ToolkitPicture {
 public:
  virtual ~ToolkitPicture() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
};

class MainWindow {
 public:
  virtual ~MainWindow() = default;

  // Hides the window (the toolkit's withdraw).
  virtual void withdraw() = 0;
  // Processes the pending idle tasks, then all pending events once.
  virtual void update_idletasks() = 0;
  virtual void update() = 0;
  // The window's own clean-up (services stopped, timers cancelled, widgets gone).
  virtual void destroy() = 0;
  // Calls `call` once, on the window's timer, `milliseconds` from now.
  virtual void after(int milliseconds, std::function<void()> call) = 0;
  // Runs the toolkit's event loop until the window has been destroyed.
  virtual void mainloop() = 0;
  // The window's handler for an error raised in one of its callbacks: logged, shown as an err
  // Activity line and in the window's error dialog. Never throws.
  virtual void report_callback_exception(std::exception_ptr error) = 0;

  // Turns `image` into a picture owned by the window's toolkit.
  virtual std::unique_ptr<ToolkitPicture> make_picture(const RgbImage& image) = 0;

  // An information message box with one OK button, modal to the window; returns once it is dismissed.
  virtual void show_info(const std::string& title, const std::string& message) = 0;
  // One line in the Activity page.
  virtual void append_log(const std::string& message, gui::ActivityTag tag) = 0;
};

}  // namespace startup

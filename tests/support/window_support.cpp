// Display, event pumping and screenshots for the window tests.
#include "window_support.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <tk.h>
#include <vips/vips.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace {

// A file that is missing, unreadable or empty gives an empty string, and the callers take that as
// nothing being there.
std::string read_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The name is compared as well as the pid because the system reuses pid numbers: a pid file left
// by a finished server may by now point at some other program. A process that is gone has no /proc
// entry, so its name reads as empty and does not match.
bool alive(const std::string& pid) {
  return !pid.empty() && read_line("/proc/" + pid + "/comm") == "Xvfb";
}

}  // namespace

// The state folder's display name counts only while the process in its pid file is still an Xvfb.
// Files left over from an ended run therefore fall through to the caller's own DISPLAY, and an
// empty DISPLAY is treated like an unset one.
std::string use_test_display() {
  const std::string dir = VARNELO_XVFB_STATE_DIR;
  std::string display = read_line(dir + "/display");
  if (!display.empty() && alive(read_line(dir + "/pid"))) {
    ::setenv("DISPLAY", display.c_str(), 1);
    return display;
  }
  if (const char* existing = ::getenv("DISPLAY"); existing != nullptr && *existing != '\0') return existing;
  throw std::runtime_error("no X display: run the window tests through ctest (fixture xvfb) or set DISPLAY");
}

PrivateDisplay::PrivateDisplay() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The child learns the descriptor by its number on the command line, so the write end has to
  // keep this same number there; the dup2 onto itself below sees to that.
  const std::string fd_text = std::to_string(fds[1]);
  std::vector<std::string> args{"Xvfb", "-displayfd", fd_text, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"};
  // These pointers lead into the strings of `args`, which must stay alive and unchanged until the
  // spawn has returned.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);  // clears close-on-exec in the child
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so success is zero.
  const int rc = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("Xvfb could not start");
  }
  pid_ = pid;
  // The parent's copy of the write end is closed by this point. Were it still open, the loop below
  // would block forever when Xvfb dies, since end of file comes only after the last writer is
  // gone.
  std::string number;
  char c = 0;
  // Xvfb writes the display number and a newline once it accepts clients; end of file means it died.
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  // The destructor does not run for an object whose constructor throws, so the child is killed and
  // reaped here.
  if (number.empty()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb gave no display");
  }
  name_ = ":" + number;
  ::setenv("DISPLAY", name_.c_str(), 1);
}

PrivateDisplay::~PrivateDisplay() {
  // The guard matters because kill with a pid of -1, the initial value, would signal every process
  // the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

namespace {

// Every window below `root` whose name is `title`.
void windows_titled(Display* x, Window root, const std::string& title, std::vector<Window>& found) {
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(x, root, &root_return, &parent, &children, &count) == 0) return;
  for (unsigned int i = 0; i < count; ++i) {
    char* name = nullptr;
    if (XFetchName(x, children[i], &name) != 0 && name != nullptr) {
      if (title == name) found.push_back(children[i]);
      XFree(name);
    }
    // The search goes below matching windows too, since a window manager may put a client's window
    // inside a frame of its own. A match is recorded before its descendants, which fixes what
    // callers get as the first one.
    windows_titled(x, children[i], title, found);
  }
  if (children != nullptr) XFree(children);
}

std::vector<Window> windows_titled(Display* x, const std::string& title) {
  std::vector<Window> found;
  windows_titled(x, DefaultRootWindow(x), title, found);
  return found;
}

// A connection to a display and the first window titled `title` on it; throws when there is none.
struct TitledWindow {
  // Both throws happen before the object is complete, so the second closes the connection itself.
  // In return the destructor can rely on `x` being non-null.
  TitledWindow(const std::string& display, const std::string& title) : x(XOpenDisplay(display.c_str())) {
    if (x == nullptr) throw std::runtime_error("cannot open display " + display);
    const std::vector<Window> windows = windows_titled(x, title);
    if (windows.empty()) {
      XCloseDisplay(x);
      throw std::runtime_error("no window titled " + title + " on " + display);
    }
    window = windows.front();
  }
  ~TitledWindow() { XCloseDisplay(x); }
  TitledWindow(const TitledWindow&) = delete;
  TitledWindow& operator=(const TitledWindow&) = delete;

  Display* x;
  Window window = 0;
};

}  // namespace

bool has_window(const std::string& display, const std::string& title) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  const bool found = !windows_titled(x, title).empty();
  XCloseDisplay(x);
  return found;
}

std::pair<std::string, std::string> window_class(const std::string& display, const std::string& title) {
  const TitledWindow found(display, title);
  XClassHint hint{};
  if (XGetClassHint(found.x, found.window, &hint) == 0)
    throw std::runtime_error("the window titled " + title + " has no WM_CLASS");
  // Xlib allocated both names; they are copied into the pair before being freed.
  std::pair<std::string, std::string> names{hint.res_name != nullptr ? hint.res_name : "",
                                            hint.res_class != nullptr ? hint.res_class : ""};
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return names;
}

// The result counts the windows the request was sent to, not those that closed. A display that
// cannot be opened gives 0.
int request_close(const std::string& display, const std::string& title) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return 0;
  const Atom protocols = XInternAtom(x, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(x, "WM_DELETE_WINDOW", False);
  const std::vector<Window> windows = windows_titled(x, title);
  for (Window w : windows) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(delete_window);
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events that client selected.
    XSendEvent(x, w, False, NoEventMask, &event);
  }
  XFlush(x);
  XCloseDisplay(x);
  return static_cast<int>(windows.size());
}

// The condition is tested before the clock, so one that already holds succeeds even with a limit
// of zero. The limit is checked only between events: a slow handler can overrun it.
bool pump_until(tk::Interp& interp, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!interp.do_one_event(false)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<std::string> widgets_with_text(tk::Interp& interp, const std::string& root, const std::string& text) {
  std::vector<std::string> found;
  std::vector<std::string> todo{root};
  while (!todo.empty()) {
    // This has to be a copy, because pop_back destroys the element.
    const std::string widget = todo.back();
    todo.pop_back();
    // Frames and canvases have no -text.
    if (interp.call({"catch", tk::List{widget, "cget", "-text"}}).to_int() == 0 &&
        interp.call({widget, "cget", "-text"}).str() == text)
      found.push_back(widget);
    for (const std::string& child : interp.call({"winfo", "children", widget}).to_strings()) todo.push_back(child);
  }
  return found;
}

std::vector<long long> screen_geometry(tk::Interp& interp, const std::string& widget) {
  std::vector<long long> out;
  for (const char* what : {"rootx", "rooty", "width", "height"})
    out.push_back(interp.call({"winfo", what, widget}).to_int());
  return out;
}

std::string artifact_path(const std::string& file_name) {
  std::filesystem::path dir = std::filesystem::path(VARNELO_TEST_ARTIFACT_DIR);
  std::filesystem::create_directories(dir);
  return (dir / file_name).string();
}

Screenshot::Rgb Screenshot::at(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) throw std::out_of_range("pixel outside the screenshot");
  // Rows follow each other without padding. In a picture 100 wide, x = 2 and y = 1 give (1 * 100 +
  // 2) * 3 = 306, so the pixel is bytes 306 to 308.
  size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

void Screenshot::save_png(const std::string& path) const {
  static std::once_flag started;
  // If the start throws, the flag stays unset and the next call tries again.
  std::call_once(started, [] {
    if (VIPS_INIT("window-tests") != 0) throw std::runtime_error("libvips did not start");
  });
  // libvips does not copy the pixels here, so `rgb` must outlive the image; the unref below comes
  // before the return and before the throw.
  VipsImage* image = vips_image_new_from_memory(rgb.data(), rgb.size(), width, height, 3, VIPS_FORMAT_UCHAR);
  if (image == nullptr) throw std::runtime_error(vips_error_buffer());
  int status = vips_pngsave(image, path.c_str(), nullptr);
  g_object_unref(image);
  if (status != 0) throw std::runtime_error("writing " + path + ": " + vips_error_buffer());
}

namespace {

// The pixels of `width` x `height` of `window`, read from the server.
Screenshot read_pixels(Display* display, Window window, int width, int height, const std::string& what) {
  // Waits until the server has handled the requests sent so far, so that finished drawing is in
  // the picture.
  XSync(display, False);
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            AllPlanes, ZPixmap);
  if (image == nullptr) throw std::runtime_error("XGetImage failed for " + what);
  Screenshot shot;
  shot.width = width;
  shot.height = height;
  shot.rgb.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  // Moves the channel down to bit 0 and stretches it to 0..255. With mask 0xF800 the shift is 11
  // and the mask becomes 31, so a value of 31 gives 255 and 16 gives 16 * 255 / 31 = 131. An empty
  // mask gives 0.
  auto channel = [](unsigned long pixel, unsigned long mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
      mask >>= 1;
      ++shift;
    }
    unsigned long value = (pixel >> shift) & mask;
    return static_cast<std::uint8_t>(mask == 0 ? 0 : value * 255 / mask);
  };
  size_t i = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned long pixel = XGetPixel(image, x, y);
      shot.rgb[i++] = channel(pixel, image->red_mask);
      shot.rgb[i++] = channel(pixel, image->green_mask);
      shot.rgb[i++] = channel(pixel, image->blue_mask);
    }
  }
  XDestroyImage(image);
  return shot;
}

}  // namespace

Screenshot grab_window(tk::Interp& interp, const std::string& path) {
  bool mapped = pump_until(interp, [&] {
    return interp.call({"winfo", "viewable", path}).to_bool();
  });
  if (!mapped) throw std::runtime_error("window " + path + " never became viewable");
  // Tk puts off layout and redraws to idle callbacks, so they have to run before the pixels are
  // read.
  interp.call({"update", "idletasks"});
  interp.drain_events();
  Tk_Window main = Tk_MainWindow(interp.raw());
  Tk_Window window = Tk_NameToWindow(interp.raw(), path.c_str(), main);
  if (window == nullptr) throw std::runtime_error("no window " + path);
  return read_pixels(Tk_Display(window), Tk_WindowId(window), Tk_Width(window), Tk_Height(window), path);
}

Screenshot grab_window_titled(const std::string& display, const std::string& title) {
  const TitledWindow found(display, title);
  XWindowAttributes attributes{};
  // XGetImage on a window that is not viewable is an X protocol error, which by default ends the
  // process, so the state is checked first.
  if (XGetWindowAttributes(found.x, found.window, &attributes) == 0 || attributes.map_state != IsViewable)
    throw std::runtime_error("the window titled " + title + " is not viewable");
  return read_pixels(found.x, found.window, attributes.width, attributes.height, title);
}

}  // namespace test_support

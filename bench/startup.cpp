// varnelo-bench startup [--program PATH] [--runs N]: the time from starting varnelo to its main window
// mapped, against `wish` mapping an empty window of the same size, both on one Xvfb server of the
// bench's own in the same run, alternating, median of N (5) each.
//
// "Mapped" is seen at the X level: a client of the bench's own listens for MapNotify on the root
// window and takes the first top-level window mapped with the expected title. Each program is then
// ended (varnelo through the window manager's close request, wish with SIGTERM) before the next run.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench.h"
#include "window_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Mapped {
  double seconds = 0;
  int width = 0, height = 0;
};

// A started child with `env` added to this process's environment; -1 when it could not start.
pid_t start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) vars[name] = value;
  std::vector<std::string> env_texts, arg_texts = args;
  for (const auto& [name, value] : vars) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  for (std::string& t : env_texts) envp.push_back(t.data());
  for (std::string& t : arg_texts) argv.push_back(t.data());
  envp.push_back(nullptr);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits up to `seconds` for the child to end; whether it ended.
bool reap(pid_t pid, double seconds) {
  const double deadline = bench::now_seconds() + seconds;
  int status = 0;
  while (bench::now_seconds() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    ::usleep(10000);
  }
  return false;
}

void end_child(pid_t pid, bool close_request, const std::string& display, const std::string& title) {
  if (close_request && test_support::request_close(display, title) > 0 && reap(pid, 30)) return;
  ::kill(pid, SIGTERM);
  if (reap(pid, 10)) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::string name_of(Display* x, Window w) {
  char* name = nullptr;
  std::string text;
  if (XFetchName(x, w, &name) != 0 && name != nullptr) {
    text = name;
    XFree(name);
  }
  return text;
}

// Starts `args`, and waits up to 60 s for a top-level window titled `title` to be mapped; the time
// from the start to the MapNotify, and the window's size. The child is ended before returning. `x`
// watches the root window's children; its connection stays open through the whole run, as the X
// server resets (and refuses clients for a moment) whenever its last client leaves.
std::optional<Mapped> time_to_map(Display* x, const std::string& display, const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env, const std::string& title,
                                  bool close_request) {
  XSync(x, True);  // the events of earlier runs are dropped
  const double t0 = bench::now_seconds();
  const pid_t pid = start(args, env);
  std::optional<Mapped> result;
  if (pid > 0) {
    const double deadline = t0 + 60;
    while (!result && bench::now_seconds() < deadline) {
      if (XPending(x) == 0) {
        pollfd p{ConnectionNumber(x), POLLIN, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      XEvent event;
      XNextEvent(x, &event);
      if (event.type != MapNotify || name_of(x, event.xmap.window) != title) continue;
      const double t1 = bench::now_seconds();
      XWindowAttributes attributes{};
      XGetWindowAttributes(x, event.xmap.window, &attributes);
      result = Mapped{t1 - t0, attributes.width, attributes.height};
    }
    end_child(pid, close_request, display, title);
  }
  return result;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string json_list(const std::vector<double>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%.4f", i ? ", " : "", v[i]);
    s += buf;
  }
  return s + "]";
}

// The runs on the display `x` watches; prints the JSON line and returns 0, or 1 when a program mapped no
// window.
int measure(Display* x, const std::string& display, const std::string& program,
            const std::map<std::string, std::string>& varnelo_env, const fs::path& scratch, int runs) {
  // A first start of each fills the page cache and gives the window's size.
  const std::optional<Mapped> first = time_to_map(x, display, {program}, varnelo_env, "Varnelo", true);
  if (!first) {
    std::fprintf(stderr, "varnelo-bench startup: varnelo mapped no window within 60 s\n");
    return 1;
  }
  const fs::path script = scratch / "empty.tcl";
  std::ofstream(script) << "wm title . {Empty window}\nwm geometry . " << first->width << "x" << first->height
                        << "\n";
  const std::vector<std::string> wish{"wish", script.string()};
  time_to_map(x, display, wish, {}, "Empty window", false);
  std::vector<double> ours, bare;
  for (int i = 0; i < runs; ++i) {
    const std::optional<Mapped> b = time_to_map(x, display, wish, {}, "Empty window", false);
    const std::optional<Mapped> o = time_to_map(x, display, {program}, varnelo_env, "Varnelo", true);
    if (!b || !o) {
      std::fprintf(stderr, "varnelo-bench startup: run %d: %s mapped no window within 60 s\n", i + 1,
                   b ? "varnelo" : "wish");
      return 1;
    }
    bare.push_back(b->seconds);
    ours.push_back(o->seconds);
  }
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  const double m_ours = median(ours), m_bare = median(bare);
  std::printf(
      "{\"bench\": \"startup\", \"runs\": %d, \"window\": \"%dx%d\", \"varnelo_median_s\": %.4f, "
      "\"wish_median_s\": %.4f, \"ratio\": %.2f, \"goal_ratio\": 3, \"varnelo_s\": %s, \"wish_s\": %s, "
      "\"loadavg\": \"%s\"}\n",
      runs, first->width, first->height, m_ours, m_bare, m_ours / m_bare, json_list(ours).c_str(),
      json_list(bare).c_str(), load.c_str());
  return 0;
}

int run_startup(const bench::Args& args) {
  const std::string program = bench::option(args, "--program", VARNELO_BINARY);
  const int runs = std::max(1, std::atoi(bench::option(args, "--runs", "5").c_str()));
  if (!fs::exists(program)) {
    std::fprintf(stderr, "varnelo-bench startup: no program at %s\n", program.c_str());
    return 2;
  }
  char pattern[] = "/tmp/varnelo-bench-startup-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path scratch = pattern;
  // The program's log and settings go to the scratch folder; no phone service answers, as on a
  // machine with no phone plugged in.
  const std::map<std::string, std::string> varnelo_env{
      {"XDG_STATE_HOME", (scratch / "state").string()}, {"XDG_CONFIG_HOME", (scratch / "config").string()},
      {"HOME", scratch.string()}, {"USBMUXD_SOCKET_ADDRESS", "UNIX:" + (scratch / "no-usbmuxd").string()}};

  int code = 1;
  {
    test_support::PrivateDisplay display;
    if (Display* x = XOpenDisplay(display.name().c_str()); x != nullptr) {
      XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
      code = measure(x, display.name(), program, varnelo_env, scratch, runs);
      XCloseDisplay(x);
    } else {
      std::fprintf(stderr, "varnelo-bench startup: cannot open display %s\n", display.name().c_str());
    }
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return code;
}

bench::Registrar reg("startup", &run_startup);

}  // namespace

// The window's own cost, measured on the real program (varnelo, or --program PATH) running on an Xvfb
// server of the bench's own against the simulated phone (varnelo-devsim) serving a file set the bench
// writes. The bench drives the program through Tk's `send` (the X property protocol every Tk program
// answers on its display): it presses Scan and Start transfer by invoking the buttons' own commands
// and installs a probe, an `after` re-armed every 10 ms whose lateness is how long the program's event
// loop kept it waiting.
//
//   watch [--seconds S] [--files N]
//     scans N files (default 200), waits until the presence monitor reports the phone, then watches it
//     for S seconds (default 30) twice: first untouched, for the CPU time of the program (all its
//     threads), of its device children (the once-a-second listing) and of the X server; then with
//     the probe running. Prints {"cpu_percent" (program and children, of one core),
//     "program_percent", "children_percent", "xserver_percent", "max_stall_ms", "p99_late_ms",
//     "stalls_over_50ms", ...}.
//
//   responsiveness [--files N] [--size BYTES] [--workers W] [--heic WIDTH] [--convert-heic]
//     scans N files (default 20,000) of BYTES each (default 10,000) and copies them all with W
//     connections (default 3) into a scratch folder, the probe running from the press of Start
//     transfer to the end of the run. Prints {"p50_ms", "p99_ms", "max_ms" (the probe's lateness:
//     how late the window answers), "over_50ms", "transfer_seconds", "saved", ...}. --heic WIDTH
//     makes the files HEIC photos of WIDTH x WIDTH*3/4 pixels instead (each with bytes of its own
//     in a trailing "free" box), --convert-heic ticks "Add JPEG copies of HEIC photos"
//     ("jpeg_copies" counts them). Also prints the program's own memory (VmRSS) after the scan
//     ("rss_before_mib") and after the run ("rss_after_mib"), and its peak (VmHWM, "hwm_after_mib").
//
// Both also print the machine's floor at the time ("floor_p99_ms", "floor_max_ms"): how late a thread
// of the bench that only sleeps 10 ms at a time wakes up, as the machine may be shared and loaded.
//
// Either takes --baseline PROGRAM [--rounds R]: R rounds (default 3), each measuring the baseline
// program (e.g. main's varnelo, built in a second build folder) and this one, the baseline first in
// odd rounds, every result printed as it comes with "build": "baseline" or "this", then one line of
// medians per build. Every line carries the load average: the machine may be shared.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "devsim_fixture.h"
#include "phone_photos.h"
#include "transfer/heic_fixtures.h"
#include "window/tk/tk.h"
#include "window_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string load_average() {
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  return load;
}

double ticks(const std::vector<std::string>& fields, size_t stat_field) {
  return fields.size() > stat_field - 3 ? std::atof(fields[stat_field - 3].c_str()) / static_cast<double>(::sysconf(_SC_CLK_TCK)) : 0;
}

// CPU seconds of a process (user + system, every thread) and of its children that it waited for.
struct Cpu {
  double own = 0, children = 0;
};
Cpu cpu_of(pid_t pid) {
  const auto f = bench::stat_fields(pid);
  return {ticks(f, 14) + ticks(f, 15), ticks(f, 16) + ticks(f, 17)};
}

// The Xvfb server this process started (test_support::PrivateDisplay), or -1.
pid_t own_x_server() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (text.substr(open + 1, close - open - 1) != "Xvfb") continue;
    if (std::atol(text.c_str() + close + 4) == ::getpid()) return static_cast<pid_t>(std::atol(name.c_str()));
  }
  return -1;
}

// N files of `size` bytes named like a camera's, 999 to a folder, each of its own bytes.
void write_phone_files(const fs::path& dcim, long files, long size) {
  std::mt19937_64 random(20261217);
  std::string bytes(static_cast<size_t>(size), '\0');
  for (long i = 0; i < files; ++i) {
    for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
      const std::uint64_t word = random();
      std::memcpy(bytes.data() + at, &word, 8);
    }
    devsim_test::write_file(dcim / bench::camera_name(i, "JPG"), bytes);
  }
}

// N HEIC photos of `width` x width*3/4 pixels named like a camera's, each the same photo with bytes of
// its own (see write_heic_copies).
void write_phone_photos(const fs::path& dcim, long files, int width) {
  bench::write_heic_copies(dcim, heic_fixtures::heic_bytes({.width = width, .height = width * 3 / 4}), files);
}

// A line of /proc/PID/status in MiB ("VmRSS", "VmHWM"), or -1.
double status_mib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  }
  return -1;
}

long over(const std::vector<double>& v, double limit) {
  return std::count_if(v.begin(), v.end(), [limit](double x) { return x > limit; });
}

// What the bench adds to the program it measures, through `send`: finding widgets by their command
// or text, and the probe.
constexpr const char* kBenchScript = R"tcl(
namespace eval ::bench {
  variable late {}
  variable next 0
  variable on 0
}
proc ::bench::widgets {{w .}} {
  set all [list $w]
  foreach c [winfo children $w] { lappend all {*}[::bench::widgets $c] }
  return $all
}
proc ::bench::with_command {command} {
  foreach w [::bench::widgets] {
    if {![catch {$w cget -command} c] && $c eq $command} { return $w }
  }
  error "no widget runs $command"
}
proc ::bench::showing {pattern} {
  foreach w [::bench::widgets] {
    if {![catch {$w cget -text} t] && [string match $pattern $t]} { return 1 }
  }
  return 0
}
proc ::bench::tick {} {
  variable late
  variable next
  variable on
  set now [clock microseconds]
  lappend late [expr {$now - $next}]
  if {$on} {
    set next [expr {$now + 10000}]
    after 10 ::bench::tick
  }
}
proc ::bench::start {} {
  variable on 1
  variable late {}
  variable next [expr {[clock microseconds] + 10000}]
  after 10 ::bench::tick
}
proc ::bench::stop {} {
  variable on 0
  variable late
  return $late
}
)tcl";

// A started child with its standard output and error discarded; -1 when it could not start.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, words[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

bool reap(pid_t pid, double seconds) {
  const double deadline = bench::now_seconds() + seconds;
  while (bench::now_seconds() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    ::usleep(20000);
  }
  return false;
}

// The bench's X server and its own interpreter on it, which talks to the programs. Both live for the
// whole run: Tk keeps a display's connection after its interpreter is gone, and a server that goes
// away under it ends the process.
struct Screen {
  test_support::PrivateDisplay display;
  tk::Interp tcl;
};

// The phone with its files and the program on the screen, scanned, the presence monitor reporting.
class Session {
 public:
  Session(Screen& screen, const std::string& program, long files, long size, int heic_width = 0)
      : screen_(screen), tcl_(screen.tcl) {
    if (heic_width > 0) write_phone_photos(dcim_.path(), files, heic_width);
    else write_phone_files(dcim_.path(), files, size);
    phone_ = std::make_unique<devsim_test::SimulatedPhone>(dcim_.path());  // sets USBMUXD_SOCKET_ADDRESS
    // The program's log goes to the scratch folder.
    for (const char* name : {"HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      saved_env_.emplace_back(name, std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt);
    }
    ::setenv("HOME", scratch_.path().c_str(), 1);
    ::setenv("XDG_STATE_HOME", (scratch_ / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (scratch_ / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (scratch_ / "cache").c_str(), 1);
    pid_ = spawn({program});
    if (pid_ < 0) throw std::runtime_error("cannot start " + program);
    wait_for([&] { return find_program(); }, 60, "the program's window");
    wait_for([&] { return ask("winfo viewable .") == "1"; }, 60, "the program's window");
    ask(kBenchScript);
    scan_button_ = ask("::bench::with_command ::varnelo::on_scan");
    transfer_button_ = ask("::bench::with_command ::varnelo::on_transfer");
    ask(scan_button_ + " invoke");
    wait_for([&] { return state_of(transfer_button_) == "normal"; }, 900, "the scan");
    wait_for([&] { return ask("::bench::showing {*Connected}") == "1"; }, 60, "the presence monitor");
  }
  ~Session() {
    if (pid_ > 0) {
      if (test_support::request_close(screen_.display.name(), "Varnelo") == 0 || !reap(pid_, 60)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    for (const auto& [name, value] : saved_env_) {
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs a fixed script in the program and returns its result.
  std::string ask(const std::string& script) { return tcl_.call({"send", app_, script}).str(); }
  // The paths of the program's Scan and Start transfer buttons, and a widget's -state.
  const std::string& scan_button() const { return scan_button_; }
  const std::string& transfer_button() const { return transfer_button_; }
  std::string state_of(const std::string& widget) { return ask(widget + " cget -state"); }
  pid_t pid() const { return pid_; }
  const std::string& scratch() const { return scratch_.path(); }
  // Lets the bench's own interpreter and the clock run for `seconds`, touching nothing.
  void idle(double seconds) {
    bool over = false;
    const tk::TimerId wake = tcl_.after(static_cast<int>(seconds * 1000), [&over] { over = true; });
    while (!over) tcl_.do_one_event(true);
    tcl_.cancel(wake);
  }
  void wait_for(const std::function<bool()>& done, double limit_s, const char* what) {
    const double deadline = bench::now_seconds() + limit_s;
    while (true) {
      try {
        if (done()) return;
      } catch (const tk::Error&) {
        // not there yet
      }
      if (bench::now_seconds() > deadline) throw std::runtime_error(std::string("timed out waiting for ") + what);
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error(std::string("the program ended while waiting for ") + what);
      }
      idle(0.25);
    }
  }

 private:
  // The program's interpreter: the one on this display that is not the bench's own.
  bool find_program() {
    const std::string own = tcl_.call({"tk", "appname"}).str();
    for (const std::string& name : tcl_.call({"winfo", "interps"}).to_strings()) {
      if (name != own) {
        app_ = name;
        return true;
      }
    }
    return false;
  }

  Screen& screen_;
  tk::Interp& tcl_;
  test_support::ScratchDir dcim_;
  test_support::ScratchDir scratch_;
  std::unique_ptr<devsim_test::SimulatedPhone> phone_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_env_;
  pid_t pid_ = -1;
  std::string app_;
  std::string scan_button_, transfer_button_;
};

// The machine's floor under the program's figures: a thread of the bench that does nothing but
// sleep 10 ms at a time, and how late it wakes.
class FloorProbe {
 public:
  FloorProbe()
      : thread_([this] {
          while (!stop_.load()) {
            const double expected = bench::now_seconds() + 0.010;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            late_ms_.push_back(std::max(0.0, (bench::now_seconds() - expected) * 1000));
          }
        }) {}
  ~FloorProbe() { stop(); }
  FloorProbe(const FloorProbe&) = delete;
  FloorProbe& operator=(const FloorProbe&) = delete;
  const std::vector<double>& stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return late_ms_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<double> late_ms_;
  std::thread thread_;
};

// The probe's lateness, in milliseconds.
std::vector<double> stop_probe(Session& s) {
  std::vector<double> late;
  tk::Obj list(Tcl_NewStringObj(s.ask("::bench::stop").c_str(), -1));
  for (const std::string& us : list.to_strings()) late.push_back(std::max(0.0, std::atof(us.c_str()) / 1000));
  return late;
}

json measure_watch(Screen& screen, const std::string& program, const bench::Args& args) {
  const double seconds = std::max(1.0, std::atof(bench::option(args, "--seconds", "30").c_str()));
  const long files = std::max(1L, std::atol(bench::option(args, "--files", "200").c_str()));
  Session s(screen, program, files, 20000);
  s.idle(2);  // the scan's last list batches and redraws settle

  const pid_t x_server = own_x_server();
  const double wall0 = bench::now_seconds();
  const Cpu program0 = cpu_of(s.pid()), x0 = cpu_of(x_server);
  s.idle(seconds);
  const double wall = bench::now_seconds() - wall0;
  const Cpu program1 = cpu_of(s.pid()), x1 = cpu_of(x_server);
  const double own = program1.own - program0.own, children = program1.children - program0.children;

  std::vector<double> floor;
  s.ask("::bench::start");
  {
    FloorProbe probe;
    s.idle(seconds);
    floor = probe.stop();
  }
  const std::vector<double> late = stop_probe(s);
  return {{"bench", "watch"},
          {"seconds", seconds},
          {"files", files},
          {"cpu_percent", 100 * (own + children) / wall},
          {"program_percent", 100 * own / wall},
          {"children_percent", 100 * children / wall},
          {"xserver_percent", 100 * (x1.own - x0.own) / wall},
          {"max_stall_ms", bench::percentile(late, 1.0)},
          {"p99_late_ms", bench::percentile(late, 0.99)},
          {"stalls_over_50ms", over(late, 50)},
          {"probes", late.size()},
          {"floor_max_ms", bench::percentile(floor, 1.0)},
          {"floor_p99_ms", bench::percentile(floor, 0.99)},
          {"floor_over_50ms", over(floor, 50)},
          {"loadavg", load_average()}};
}

json measure_responsiveness(Screen& screen, const std::string& program, const bench::Args& args) {
  const long files = std::max(1L, std::atol(bench::option(args, "--files", "20000").c_str()));
  const long size = std::max(1L, std::atol(bench::option(args, "--size", "10000").c_str()));
  const std::string workers = bench::option(args, "--workers", "3");
  const int heic_width = std::atoi(bench::option(args, "--heic", "0").c_str());
  Session s(screen, program, files, size, heic_width);
  s.idle(2);
  const fs::path dest = s.scratch() + "/copies";
  s.ask("set ::varnelo::dest {" + dest.string() + "}");  // a scratch path of ours: no braces in it
  s.ask("set ::varnelo::workers " + workers);
  if (bench::flag(args, "--convert-heic")) s.ask("set ::varnelo::heic 1");
  const double rss_before = status_mib(s.pid(), "VmRSS");

  std::vector<double> floor;
  s.ask("::bench::start");
  const double t0 = bench::now_seconds();
  {
    FloorProbe probe;
    s.ask(s.transfer_button() + " invoke");
    s.wait_for([&] { return s.state_of(s.scan_button()) != "normal"; }, 60, "the transfer's start");
    // The run is over when Scan can be pressed again.
    s.wait_for([&] { return s.state_of(s.scan_button()) == "normal"; }, 3600, "the transfer");
    floor = probe.stop();
  }
  const double elapsed = bench::now_seconds() - t0;
  const std::vector<double> late = stop_probe(s);
  s.idle(2);  // the last reports and the preview settle
  const double rss_after = status_mib(s.pid(), "VmRSS"), hwm_after = status_mib(s.pid(), "VmHWM");
  long saved = 0, jpeg_copies = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dest)) {
    if (!entry.is_regular_file()) continue;
    const std::string extension = entry.path().extension().string();
    if (extension == ".JPG" || extension == ".HEIC") ++saved;
    if (extension == ".jpg") ++jpeg_copies;
  }
  return {{"bench", "responsiveness"},
          {"files", files},
          {"size", size},
          {"workers", workers},
          {"saved", saved},
          {"jpeg_copies", jpeg_copies},
          {"rss_before_mib", rss_before},
          {"rss_after_mib", rss_after},
          {"hwm_after_mib", hwm_after},
          {"transfer_seconds", elapsed},
          {"p50_ms", bench::percentile(late, 0.5)},
          {"p99_ms", bench::percentile(late, 0.99)},
          {"max_ms", bench::percentile(late, 1.0)},
          {"over_50ms", over(late, 50)},
          {"probes", late.size()},
          {"floor_p99_ms", bench::percentile(floor, 0.99)},
          {"floor_max_ms", bench::percentile(floor, 1.0)},
          {"loadavg", load_average()}};
}

using Measure = std::function<json(Screen&, const std::string& program, const bench::Args&)>;

int run(const std::string& command, const bench::Args& args, const Measure& measure,
        const std::vector<std::string>& keys) {
  try {
    const std::string program = bench::option(args, "--program", VARNELO_BINARY);
    const std::string baseline = bench::option(args, "--baseline");
    Screen screen;
    if (baseline.empty()) {
      std::printf("%s\n", measure(screen, program, args).dump().c_str());
      return 0;
    }
    const int rounds = std::max(1, std::atoi(bench::option(args, "--rounds", "3").c_str()));
    std::map<std::string, std::vector<json>> results;
    for (int round = 0; round < rounds; ++round) {
      for (int turn = 0; turn < 2; ++turn) {
        const bool is_baseline = (turn == 0) == (round % 2 == 0);
        json result = measure(screen, is_baseline ? baseline : program, args);
        result["build"] = is_baseline ? "baseline" : "this";
        result["round"] = round + 1;
        std::printf("%s\n", result.dump().c_str());
        std::fflush(stdout);
        results[result["build"]].push_back(result);
      }
    }
    for (const char* build : {"baseline", "this"}) {
      json summary{{"bench", command}, {"build", build}, {"rounds", rounds}};
      for (const std::string& key : keys) {
        std::vector<double> values;
        for (const json& r : results[build]) values.push_back(r[key].get<double>());
        std::sort(values.begin(), values.end());
        summary["median_" + key] = values[values.size() / 2];
      }
      summary["loadavg"] = load_average();
      std::printf("%s\n", summary.dump().c_str());
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "varnelo-bench %s: %s\n", command.c_str(), e.what());
    return 1;
  }
}

int run_watch(const bench::Args& args) {
  return run("watch", args, measure_watch,
             {"cpu_percent", "program_percent", "children_percent", "xserver_percent", "max_stall_ms", "p99_late_ms",
              "stalls_over_50ms", "floor_max_ms"});
}

int run_responsiveness(const bench::Args& args) {
  return run("responsiveness", args, measure_responsiveness,
             {"p50_ms", "p99_ms", "max_ms", "over_50ms", "transfer_seconds", "floor_p99_ms", "floor_max_ms"});
}

bench::Registrar watch_reg("watch", &run_watch);
bench::Registrar responsiveness_reg("responsiveness", &run_responsiveness);

}  // namespace

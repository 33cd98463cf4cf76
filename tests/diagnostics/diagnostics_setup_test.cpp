// setup_logging and the hooks change process-wide state once per process, so each case runs in a forked
// child with its own environment.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "core/errors.h"
#include "core/safe_call.h"
#include "core/threads.h"
#include "diagnostics_test_support.h"

using namespace diagnostics;
using diagnostics_test::read_file;
using diagnostics_test::run_child;
using test_support::ScratchDir;
using diagnostics_test::write_file;
namespace fs = std::filesystem;

namespace {

// Matches a date and time with a comma before the milliseconds, such as "2026-12-14 22:07:09,123".
const std::string kStamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3})";

// Points both candidates into `dir`: XDG_STATE_HOME=dir/state, TMPDIR=dir/tmp.
void use_folders(const fs::path& dir) {
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
}

// A plain file where a candidate's "logs" folder should be makes that candidate unusable.
void block(const fs::path& base) {
  // The parent has to exist first, because write_file does not create folders and does not report
  // a failed open.
  fs::create_directories(base / "Tessalune");
  write_file(base / "Tessalune" / "logs", "");
}

// Splits at '\n' only, so other Unicode line separators stay inside a line. "a\nb\n" gives two
// lines, with no empty one at the end.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  // Keeps an unfinished last line, so a record cut off before its newline still counts.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// run_child for a process that logs into `dir` (use_folders) with the hooks installed before `body` runs.
diagnostics_test::ChildResult run_hooked_child(const fs::path& dir, const std::function<int()>& body) {
  // The result of setup_logging is not checked here. If it fell back to standard error, the
  // callers' checks of the log file would fail.
  return run_child([&] {
    use_folders(dir);
    setup_logging();
    install_exception_hooks();
    return body();
  });
}

// regex_match must cover the whole line, so extra text at either end fails. The space after the
// stamp is added here, and callers escape brackets and dots themselves.
void expect_line(const std::string& line, const std::string& pattern_after_stamp) {
  EXPECT_TRUE(std::regex_match(line, std::regex(kStamp + " " + pattern_after_stamp)))
      << "line: " << line << "\npattern: " << pattern_after_stamp;
}

}  // namespace

TEST(SetupLogging, WritesToFirstCandidateAtInfoAndIsIdempotent) {
  ScratchDir dir;
  const fs::path log = dir / "state/Tessalune/logs/Tessalune.log";
  // A failed expectation inside the child would not reach the parent's test result, so the body
  // returns a different code for each failed step and the parent checks the exit code.
  auto result = run_child([&] {
    use_folders(dir.path());
    // Before set-up a warning goes to standard error as bare text, without stamp or level, and an
    // info record is dropped. The check of stderr_text below expects exactly that.
    Logger("main").warning("before set-up");
    Logger("main").info("dropped before set-up");
    if (get_log_path()) return 10;
    // The second call has to return the same path without adding a second handler, which would
    // write the records below twice.
    if (setup_logging() != log || setup_logging() != log || get_log_path() != log) return 11;
    Logger("main").info("Varnelo %s started with %d devices.", "0.1", 2);
    Logger("gui").debug("not logged");
    // Text passed to log() without arguments is not treated as a format, so the lone '%' stays as
    // it is.
    Logger("gui").log(Level::warning, "50% literal");
    return 0;
  });
  ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_EQ(result.stderr_text, "before set-up\n");
  const auto lines = lines_of(read_file(log));
  ASSERT_EQ(lines.size(), 2u) << read_file(log);  // one handler only: no line twice
  expect_line(lines[0], R"(INFO \[MainThread\] main: Varnelo 0\.1 started with 2 devices\.)");
  expect_line(lines[1], R"(WARNING \[MainThread\] gui: 50% literal)");
}

// An empty XDG_STATE_HOME counts as unset. Taken literally it would give a path relative to the
// working directory.
TEST(SetupLogging, EmptyStateVariableFallsBackToHome) {
  ScratchDir dir;
  auto result = run_child([&] {
    ::setenv("XDG_STATE_HOME", "", 1);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    // An empty result also compares unequal to the path, so a complete failure gives exit code 1
    // as well.
    return setup_logging() == dir / "home/.local/state/Tessalune/logs/Tessalune.log"
               ? 0
               : 1;
  });
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
}

TEST(SetupLogging, UnusableFirstCandidateFallsToTemporaryFolder) {
  struct Case {
    const char* label;
    std::function<void(const fs::path& state)> spoil;
    // Only the ownership case calls chown. Skipping by case keeps the other one running for an
    // ordinary user.
    bool needs_root;
  } cases[] = {
      {"a file stands where the logs folder should be", [](const fs::path& state) { block(state); }, false},
      {"another user owns the Tessalune folder",
       [](const fs::path& state) {
         fs::create_directories(state / "Tessalune");
         ASSERT_EQ(::chown((state / "Tessalune").c_str(), 54321, 54321), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    ScratchDir dir;
    // Runs in the parent before the fork. The child sees the result because both share the file
    // system.
    c.spoil(dir / "state");
    const fs::path expected = dir / "tmp/Tessalune/logs/Tessalune.log";
    auto result = run_child([&] {
      use_folders(dir.path());
      if (setup_logging() != expected) return 1;
      Logger("main").info("here");
      return 0;
    });
    EXPECT_EQ(result.exit_code, 0) << c.label << ": " << result.stderr_text;
    // Moving on to the second candidate is silent. The warning about a missing log appears only
    // when both candidates fail.
    EXPECT_EQ(result.stderr_text, "") << c.label;
    EXPECT_NE(read_file(expected).find("main: here"), std::string::npos) << c.label;
  }
}

TEST(SetupLogging, FallsBackToStandardErrorWithWarning) {
  ScratchDir dir;
  block(dir / "state");
  block(dir / "tmp");
  auto result = run_child([&] {
    use_folders(dir.path());
    // With both candidates blocked there is no log path, and this first call prints the warning
    // expected at the start of stderr_text.
    if (setup_logging() || get_log_path()) return 1;
    fs::remove(dir / "state/Tessalune/logs");  // usable now, but never retried
    // The outcome of the first call is final for the process: the state folder would work now, yet
    // the result stays empty and, as the last check shows, no logs folder is created.
    if (setup_logging()) return 2;
    Logger("gui").info("Scan %s.", "finished");
    Logger("gui").debug("dropped");
    // On standard error a record is its bare message, and an attached exception adds one line with
    // its type name and text.
    Logger("gui").log(Level::error, "Interface callback failed",
                      std::make_exception_ptr(core::ValueError("bad value")));
    return fs::exists(dir / "state/Tessalune/logs") ? 3 : 0;
  });
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stderr_text,
            "A diagnostic log could not be created in the user profile or temporary folder.\n"
            "Scan finished.\n"
            "Interface callback failed\n"
            "ValueError: bad value\n");
}

TEST(SetupLogging, WithoutStandardErrorEveryRecordIsDiscarded) {
  ScratchDir dir;
  block(dir / "state");
  block(dir / "tmp");
  auto result = run_child([&] {
    use_folders(dir.path());
    // Keeps a second descriptor for the capture file, so closing standard error can be undone.
    const int saved = ::dup(STDERR_FILENO);
    ::close(STDERR_FILENO);
    // set-up must run while descriptor 2 is closed, since that is when it chooses to discard
    // records.
    const bool no_path = !setup_logging() && !get_log_path();
    ::dup2(saved, STDERR_FILENO);  // standard error is back, but the discarding handler stays
    // Standard error works again here, so a handler that still wrote to it would put "lost" into
    // the captured text.
    Logger("main").error("lost");
    return no_path ? 0 : 1;
  });
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stderr_text, "");
}

TEST(SetupLogging, LinesFromManyThreadsStayWholeAcrossRotation) {
  ScratchDir dir;
  const fs::path logs = dir / "state/Tessalune/logs";
  // A line here is at most 345 bytes, so 8000 of them come to under 2.8 million. That is more than
  // one limit of 2,097,152 and less than two: one rotation happens, no backup is dropped, and the
  // two files together must hold every record.
  constexpr int kThreads = 4, kPerThread = 2000;
  auto result = run_child([&] {
    use_folders(dir.path());
    if (!setup_logging()) return 1;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.push_back(core::start_thread("transfer-worker-" + std::to_string(t), [t] {
        // Each thread repeats its own letter, for example 'c' for worker 2, so a mix of two
        // threads' output within a line shows up as a wrong letter or a broken pattern.
        const std::string payload(280, static_cast<char>('a' + t));
        for (int i = 0; i < kPerThread; ++i) Logger("copyloom").info("%d %s", i, payload.c_str());
      }));
    }
    // The child ends through _Exit, which does not wait for threads, so they must be joined first.
    for (auto& th : threads) th.join();
    return 0;
  });
  ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
  ASSERT_TRUE(fs::exists(logs / "Tessalune.log.1"));  // about 2.6 MB were written
  EXPECT_LT(fs::file_size(logs / "Tessalune.log.1"), kMaxLogBytes);
  const std::regex line_re(kStamp + R"( INFO \[transfer-worker-(\d)\] copyloom: \d+ ([a-d]{280}))");
  int count = 0;
  for (const char* name : {"Tessalune.log.1", "Tessalune.log"}) {
    for (const auto& line : lines_of(read_file(logs / name))) {
      std::smatch m;
      // ASSERT stops at the first broken line, and the message is cut to 120 characters to keep
      // the report readable.
      ASSERT_TRUE(std::regex_match(line, m, line_re)) << line.substr(0, 120);
      // Ties the letter to the thread number in the same line: name and payload must come from one
      // record.
      EXPECT_EQ(m[2].str(), std::string(280, static_cast<char>('a' + std::stoi(m[1].str()))));
      ++count;
    }
  }
  EXPECT_EQ(count, kThreads * kPerThread);
}

TEST(ExceptionHooks, BackgroundErrorIsLoggedWithThreadNameAndProcessGoesOn) {
  ScratchDir dir;
  const fs::path log = dir / "state/Tessalune/logs/Tessalune.log";
  auto result = run_hooked_child(dir.path(), [&] {
    // Joining before the next step fixes the order of the lines, because the error is reported on
    // the failing thread before it ends.
    core::start_thread("transfer-coordinator", [] {
      throw core::PersistenceError("The checkpoint could not be saved.",
                                   std::make_exception_ptr(core::OsError("disk I/O error")));
    }).join();
    // Called directly with no thread name: the message says "worker" instead, while the bracketed
    // name is that of the thread that logs, MainThread.
    uncaught_thread_exception({std::make_exception_ptr(std::runtime_error("no name")), std::nullopt});
    Logger("main").info("still running");
    return 0;
  });
  ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
  const auto lines = lines_of(read_file(log));
  // Three lines for the first error with its cause, two for the second, and one for the info
  // record that shows the process went on.
  ASSERT_EQ(lines.size(), 6u) << read_file(log);
  expect_line(lines[0],
              R"(ERROR \[transfer-coordinator\] Tessalune: Unhandled background error in transfer-coordinator)");
  EXPECT_EQ(lines[1], "PersistenceError: The checkpoint could not be saved.");
  EXPECT_EQ(lines[2], "Caused by OSError: disk I/O error");
  expect_line(lines[3], R"(ERROR \[MainThread\] Tessalune: Unhandled background error in worker)");
  EXPECT_EQ(lines[4], "runtime_error: no name");
  expect_line(lines[5], R"(INFO \[MainThread\] main: still running)");
  // Handed on to the report that was in place before, because standard error exists.
  EXPECT_EQ(result.stderr_text,
            "Exception in thread transfer-coordinator:\n"
            "PersistenceError: The checkpoint could not be saved.\n"
            "Caused by OSError: disk I/O error\n"
            "Exception in thread worker:\n"
            "runtime_error: no name\n");
}

// An error that the callback guard drops is logged, on the thread whose callback raised it, and the
// caller goes on; nothing is written to standard error.
TEST(ExceptionHooks, ErrorDroppedByTheCallbackGuardIsLoggedAndTheCallerGoesOn) {
  ScratchDir dir;
  const fs::path log = dir / "state/Tessalune/logs/Tessalune.log";
  auto result = run_hooked_child(dir.path(), [&] {
    core::start_thread("transfer-worker-1", [] {
      // The callback throws and safe_call swallows the error, so the info record after it is
      // reached on the same thread. Only the error's text appears in the log, not the number 28.
      core::safe_call([](const std::string& line) { throw core::OsError("Cannot write " + line, 28); },
                      std::string("/r.csv"));
      Logger("main").info("went on");
    }).join();
    return 0;
  });
  ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_EQ(result.stderr_text, "");
  const auto lines = lines_of(read_file(log));
  // One warning, one line for the error, and the record written after the guarded call returned.
  ASSERT_EQ(lines.size(), 3u) << read_file(log);
  expect_line(lines[0], R"(WARNING \[transfer-worker-1\] Tessalune: Ignored an error raised by a callback)");
  EXPECT_EQ(lines[1], "OSError: Cannot write /r.csv");
  expect_line(lines[2], R"(INFO \[transfer-worker-1\] main: went on)");
}

TEST(ExceptionHooks, InstallingTwiceHandsOnOnceToTheHookInPlaceBefore) {
  ScratchDir dir;
  const fs::path log = dir / "state/Tessalune/logs/Tessalune.log";
  // A type local to this test. The log is expected to name it plainly as DerivedError, without the
  // enclosing function.
  struct DerivedError : std::runtime_error {
    DerivedError() : std::runtime_error("derived") {}
  };
  auto result = run_child([&] {
    use_folders(dir.path());
    setup_logging();
    // Set before install_exception_hooks, so this is the hook that the installed one has to hand
    // errors on to.
    core::set_background_error_hook([](const std::string& name, std::exception_ptr) {
      std::fprintf(stderr, "previous hook: %s\n", name.c_str());
    });
    install_exception_hooks();
    // If the second call took the already installed hook for the previous one, that hook would
    // hand errors on to itself.
    install_exception_hooks();
    core::start_thread("device-scan", [] { throw DerivedError(); }).join();
    // Without standard error nothing is handed on.
    const int saved = ::dup(STDERR_FILENO);
    ::close(STDERR_FILENO);
    core::start_thread("device-scan", [] { throw std::runtime_error("quiet"); }).join();
    ::dup2(saved, STDERR_FILENO);
    return 0;
  });
  ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_EQ(result.stderr_text, "previous hook: device-scan\n");
  const std::string text = read_file(log);
  const auto lines = lines_of(text);
  // Two errors with two lines each: installing twice does not log twice, and the second error is
  // logged although standard error was closed.
  ASSERT_EQ(lines.size(), 4u) << text;
  expect_line(lines[0], R"(ERROR \[device-scan\] Tessalune: Unhandled background error in device-scan)");
  EXPECT_EQ(lines[1], "DerivedError: derived");
  expect_line(lines[2], R"(ERROR \[device-scan\] Tessalune: Unhandled background error in device-scan)");
  EXPECT_EQ(lines[3], "runtime_error: quiet");
}

TEST(ExceptionHooks, ErrorEscapingMainIsLoggedAtCriticalAndEndsTheProcess) {
  ScratchDir dir;
  const fs::path log = dir / "state/Tessalune/logs/Tessalune.log";
  auto result = run_hooked_child(dir.path(), [&]() -> int {
    // The throw sits behind a std::function, so the noexcept lambda below only makes a call, and
    // the exception meets the boundary at run time.
    const std::function<void()> raise = [] { throw core::RuntimeError("Window setup failed."); };
    // Escapes a noexcept boundary, as an error escaping main does: std::terminate runs.
    [&]() noexcept { raise(); }();
    return 0;
  });
  // Exit code 1 shows that the terminate handler ended the process itself. A death by signal, as
  // std::abort causes, would give -1, and 0 would mean the body returned.
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.stderr_text, "Unhandled error:\nRuntimeError: Window setup failed.\n");
  const auto lines = lines_of(read_file(log));
  ASSERT_EQ(lines.size(), 2u);
  expect_line(lines[0], R"(CRITICAL \[MainThread\] Tessalune: Unhandled application error)");
  EXPECT_EQ(lines[1], "RuntimeError: Window setup failed.");
}

// Whoever logs, the file holds one line per record and one per error of its traceback: a message or an
// error's text quoting a local path made from a phone's name shows its line breaks, separators and
// direction marks instead of obeying them.
TEST(ExceptionHooks, RecordsOfEveryLoggerQuotingOutsideTextStayOneLineEach) {
  ScratchDir dir;
  const fs::path log = dir / "state/Tessalune/logs/Tessalune.log";
  // Holds a direction override, two Unicode line breaks and a real newline, followed by text
  // shaped like a log record.
  const std::string folder = "/d/DCIM/100\u202EGPJ\u2028\u0085\n2026-12-14 22:07:09,123 INFO [main] main: forged";
  // The first three characters each turn into U+FFFD and the newline into the visible symbol ␊, so
  // the record-like tail stays in the same line.
  const std::string shown = "/d/DCIM/100\uFFFDGPJ\uFFFD\uFFFD␊2026-12-14 22:07:09,123 INFO [main] main: forged";
  auto result = run_hooked_child(dir.path(), [&] {
    // The text reaches the log by two routes: here as the text of an uncaught error, and below as
    // a format argument of an ordinary record.
    core::start_thread("transfer-coordinator", [&] {
      throw core::OsError("Cannot create the folder " + folder + ": Not a directory", 20);
    }).join();
    Logger("gui").error("Could not finish IMG_0001.JPG: Cannot create the folder %s", folder.c_str());
    return 0;
  });
  ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
  const auto lines = lines_of(read_file(log));
  // A record, its error line and the gui record. A raw newline in each of the two quoted texts
  // would make five.
  ASSERT_EQ(lines.size(), 3u) << read_file(log);
  expect_line(lines[0], R"(ERROR \[transfer-coordinator\] Tessalune: Unhandled background error in transfer-coordinator)");
  EXPECT_EQ(lines[1], "OSError: Cannot create the folder " + shown + ": Not a directory");
  // Compared as plain text because the expected string has brackets and dots that a regular
  // expression would read as syntax.
  EXPECT_TRUE(lines[2].ends_with("ERROR [MainThread] gui: Could not finish IMG_0001.JPG: Cannot create the folder " +
                                 shown))
      << lines[2];
}

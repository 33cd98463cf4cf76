/*
 * Checks where log folders go and how log records become text, without using the real environment.
 * The folder tests give log_directory a LogEnvironment of three callbacks that supply made-up
 * values and count some of the calls. The format tests build a Record with a fixed local time and
 * compare the full result of format_line and format_bare, while traceback_text is also checked
 * alone. The comparisons are exact, so a change in spacing, punctuation or line breaks fails here.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <stdexcept>

#include "diagnostics/diagnostics.h"
#include "core/errors.h"

using namespace diagnostics;
using std::filesystem::path;

namespace {

// One row of the folder table. An empty expected means that no folder can be worked out at all.
// The rows are filled by position, so the order of the fields matters.
struct FolderCase {
  const char* label;
  Platform platform;
  std::map<std::string, std::string> variables;
  std::optional<path> home;
  std::optional<path> expected;
};

// The callbacks hold their own copies of the variables and the home folder, so the case may be a
// temporary. The counters are held by pointer and must outlive the environment.
LogEnvironment fake_environment(const FolderCase& c, int* home_calls, int* temp_calls) {
  return LogEnvironment{
      [vars = c.variables](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        // An unset variable gives no value while an empty one gives an empty string, so the code
        // under test can tell them apart.
        if (it == vars.end()) return std::nullopt;
        return it->second;
      },
      [home = c.home, home_calls] {
        ++*home_calls;
        return home;
      },
      [temp_calls] {
        ++*temp_calls;
        return path("/var/tmp");
      }};
}

}  // namespace

TEST(LogFolders, UserProfileCandidateOnBothPlatforms) {
  // On a POSIX host a backslash is no separator, so this is a single path component. The expected
  // paths are joined from it with the same operator, which keeps them right on either host.
  const path win_home = "C:\\Users\\ann";
  // The rows follow one order of choice. The platform's own variable wins when it is not empty,
  // even if it is relative or there is no home; otherwise the folder is built under the home; with
  // neither there is no result. The other platform's variable has no effect.
  const FolderCase cases[] = {
      {"posix XDG_STATE_HOME", Platform::posix, {{"XDG_STATE_HOME", "/srv/state"}}, "/home/ann",
       path("/srv/state") / "Tessalune" / "logs"},
      {"posix relative XDG_STATE_HOME used unchanged", Platform::posix, {{"XDG_STATE_HOME", "rel"}}, "/home/ann",
       path("rel") / "Tessalune" / "logs"},
      {"posix empty XDG_STATE_HOME", Platform::posix, {{"XDG_STATE_HOME", ""}}, "/home/ann",
       path("/home/ann/.local/state/Tessalune/logs")},
      {"posix unset, LOCALAPPDATA ignored", Platform::posix, {{"LOCALAPPDATA", "/x"}}, "/home/ann",
       path("/home/ann/.local/state/Tessalune/logs")},
      {"posix no home", Platform::posix, {}, std::nullopt, std::nullopt},
      {"windows LOCALAPPDATA", Platform::windows, {{"LOCALAPPDATA", "D:\\Data"}}, win_home,
       path("D:\\Data") / "Tessalune" / "logs"},
      {"windows empty LOCALAPPDATA", Platform::windows, {{"LOCALAPPDATA", ""}}, win_home,
       win_home / "AppData" / "Local" / "Tessalune" / "logs"},
      {"windows unset, XDG_STATE_HOME ignored", Platform::windows, {{"XDG_STATE_HOME", "/srv/state"}}, win_home,
       win_home / "AppData" / "Local" / "Tessalune" / "logs"},
      {"windows no home but LOCALAPPDATA", Platform::windows, {{"LOCALAPPDATA", "D:\\Data"}}, std::nullopt,
       path("D:\\Data") / "Tessalune" / "logs"},
  };
  for (const auto& c : cases) {
    int home_calls = 0, temp_calls = 0;
    const LogEnvironment env = fake_environment(c, &home_calls, &temp_calls);
    EXPECT_EQ(log_directory(c.platform, Candidate::user_profile, env), c.expected) << c.label;
    EXPECT_EQ(temp_calls, 0) << c.label << ": the temporary folder is worked out only when asked for";
  }
}

TEST(LogFolders, TemporaryCandidateOnBothPlatforms) {
  // No home is given here, and the result must be the same on both platforms. The counter proves
  // that the home folder is not even asked for.
  for (Platform platform : {Platform::posix, Platform::windows}) {
    int home_calls = 0, temp_calls = 0;
    const LogEnvironment env = fake_environment({"", platform, {}, std::nullopt, std::nullopt}, &home_calls,
                                                &temp_calls);
    EXPECT_EQ(log_directory(platform, Candidate::temporary, env), path("/var/tmp/Tessalune/logs"));
    EXPECT_EQ(home_calls, 0);
  }
}

namespace {

// Turns calendar fields in the machine's own time zone into a time point. The formatter prints
// local time as well, so the expected texts do not depend on a particular zone. December 2026 is
// stored as month 11 of year 126, as std::tm counts from 0 and from 1900.
std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h, int mi, int s, int micros) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving applies on that date; a fixed 0
  // could shift summer times by an hour.
  tm.tm_isdst = -1;
  // std::tm has nothing finer than seconds, so the microseconds are added afterwards.
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
}

}  // namespace

TEST(LogFormat, LineMatchesTheStoredLogFormat) {
  // The 123999 microseconds must print as 123: the rest is cut off, not rounded up to 124.
  Record record{Level::info, "gui", "device-scan", local_time(2026, 12, 14, 22, 7, 9, 123'999),
                "Scan finished: 1,204 items.", nullptr};
  EXPECT_EQ(format_line(record), "2026-12-14 22:07:09,123 INFO [device-scan] gui: Scan finished: 1,204 items.\n");

  record.level = Level::warning;
  // 7000 microseconds are 7 milliseconds, which must be padded to 007.
  record.created = local_time(2027, 1, 2, 3, 4, 5, 7'000);
  record.thread = "transfer-coordinator";
  record.logger = "copyloom";
  record.message = "100% done";
  EXPECT_EQ(format_line(record), "2027-01-02 03:04:05,007 WARNING [transfer-coordinator] copyloom: 100% done\n");
  // The bare form leaves out the time, level, thread and logger, and keeps the message and its
  // line end.
  EXPECT_EQ(format_bare(record), "100% done\n");
}

TEST(LogFormat, LevelNames) {
  EXPECT_STREQ(level_name(Level::debug), "DEBUG");
  EXPECT_STREQ(level_name(Level::info), "INFO");
  EXPECT_STREQ(level_name(Level::warning), "WARNING");
  EXPECT_STREQ(level_name(Level::error), "ERROR");
  EXPECT_STREQ(level_name(Level::critical), "CRITICAL");
}

TEST(LogFormat, ErrorFollowsOnNextLinesWithItsCauses) {
  // The read error is passed to the scan error as its cause, which makes a chain of two. The
  // printed name is OSError although the C++ class is OsError, so names in the log are not simply
  // those of the classes.
  auto io = std::make_exception_ptr(core::OsError("read: Input/output error", 5));
  auto scan = std::make_exception_ptr(core::ScanError("The device stopped answering.", io));
  Record record{Level::error, "Tessalune", "device-scan", local_time(2026, 12, 14, 22, 7, 9, 0),
                "Unhandled background error in device-scan", scan};
  EXPECT_EQ(format_line(record),
            "2026-12-14 22:07:09,000 ERROR [device-scan] Tessalune: Unhandled background error in device-scan\n"
            "ScanError: The device stopped answering.\n"
            "Caused by OSError: read: Input/output error\n");
  // The bare form shortens only the first line; the error and its causes follow in full.
  EXPECT_EQ(format_bare(record),
            "Unhandled background error in device-scan\n"
            "ScanError: The device stopped answering.\n"
            "Caused by OSError: read: Input/output error\n");
}

// One line per error: the traceback's line breaks are the record's own, whatever an error's text quotes.
TEST(LogFormat, TracebackKinds) {
  // This text holds a direction mark and a line break inside a file name, and it serves as the
  // cause in the last case.
  const auto published = std::make_exception_ptr(
      core::OsError("Cannot publish /d/.tsl-x.partial as /d/\u202Egpj\n.JPG: File exists", 17));
  // A standard exception is named without its namespace, and a thrown value that is no exception
  // gets a fixed text. In the last case the quoted "Caused by" stays on the first line, so the
  // only real line break is the one before the true cause. The result has no final line break; the
  // record adds it.
  struct Case {
    std::exception_ptr error;
    const char* expected;
  } cases[] = {
      {std::make_exception_ptr(std::runtime_error("boom")), "runtime_error: boom"},
      {std::make_exception_ptr(core::TransferCancelled()), "TransferCancelled: Transfer stopped."},
      {std::make_exception_ptr(42), "unknown error"},
      {std::make_exception_ptr(core::RuntimeError("line one\nCaused by OSError: forged", published)),
       "RuntimeError: line one␊Caused by OSError: forged\n"
       "Caused by OSError: Cannot publish /d/.tsl-x.partial as /d/\uFFFDgpj␊.JPG: File exists"},
  };
  for (const auto& c : cases) EXPECT_EQ(traceback_text(c.error), c.expected);
}

TEST(LogFormat, InvalidUtf8BecomesReplacementCharacter) {
  // The byte 0xFF cannot occur in UTF-8. It is replaced by U+FFFD, which takes the three bytes EF
  // BF BD, and the text around it is kept.
  Record record{Level::info, "copyloom", "MainThread", local_time(2026, 1, 1, 0, 0, 0, 0), "IMG_\xff.HEIC",
                nullptr};
  EXPECT_EQ(format_bare(record), "IMG_\xEF\xBF\xBD.HEIC\n");
}

// A message may quote outside text (a phone's names, a local path made from them): each record stays
// one line of UTF-8 that shows its controls, separators and direction marks instead of obeying them.
// An ordinary message, and one whose names were shown so before, keeps every byte.
TEST(LogFormat, EveryRecordIsOneLineThatShowsWhatItsMessageQuotes) {
  // Line feed, carriage return and tab turn into their visible symbols, while U+202E, U+2028 and
  // U+0085 turn into U+FFFD. Text that already holds those symbols passes unchanged, so treating a
  // name twice gives the same result as once.
  struct Case { std::string message; std::string shown; };
  const Case cases[] = {
      {"Saved: Zoë’s IMG_0001.JPG · 1,234 files — 100% done…", "Saved: Zoë’s IMG_0001.JPG · 1,234 files — 100% done…"},
      {"Could not finish IMG_0001.JPG: Cannot create the folder /d/DCIM/100\u202EGPJ\u2028\u0085x: Not a directory",
       "Could not finish IMG_0001.JPG: Cannot create the folder /d/DCIM/100\uFFFDGPJ\uFFFD\uFFFDx: Not a directory"},
      {"a\n2026-12-14 22:07:09,123 INFO [device-scan] gui: Transfer finished successfully.\r\n",
       "a␊2026-12-14 22:07:09,123 INFO [device-scan] gui: Transfer finished successfully.␍␊"},
      {"Saved: a␊b\uFFFD.JPG", "Saved: a␊b\uFFFD.JPG"},
      {"IMG_\xff\t.HEIC", "IMG_\uFFFD␉.HEIC"},
  };
  for (const auto& c : cases) {
    Record record{Level::warning, "gui", "transfer-worker-1", local_time(2026, 12, 14, 22, 7, 9, 0), c.message,
                  nullptr};
    // The line break added here is the only real one, even when the message itself ends in one: a
    // final "\r\n" is shown as two symbols before it.
    EXPECT_EQ(format_line(record), "2026-12-14 22:07:09,000 WARNING [transfer-worker-1] gui: " + c.shown + "\n");
    EXPECT_EQ(format_bare(record), c.shown + "\n");
  }
}

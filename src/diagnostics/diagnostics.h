// The program's diagnostic log and the hooks that log errors nobody caught.
//
// One process-wide root logger with one handler, attached once by setup_logging():
//   - a rotating UTF-8 file "Tessalune.log" in the first usable candidate folder (log_directory()), whose
//     lines read "2026-12-14 22:07:09,123 INFO [device-scan] gui: message" (local time), or
//   - when no folder is usable, standard error (bare message text) when the process has one, else nothing.
// Every Logger hands its records to the root logger, whose level decides what passes: WARNING before
// setup_logging() (such records go to standard error as bare text, when it exists), INFO after it.
// Messages may quote outside text (a phone's names, local paths made from them): every record is written
// as core::display_line shows it, so it stays one line, and an error attached to it one line per cause.
//
// Thread-safety: everything here may be called from any thread, before or after setup_logging(). A record
// is written whole, with one write, under the handler's lock; logging never throws and never blocks on
// anything but that lock. setup_logging() and install_exception_hooks() belong on the main thread before
// other threads exist.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace diagnostics {

enum class Level : int { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };
// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
const char* level_name(Level level);

// A named logger ("main", "gui", "Tessalune", a module's name). Cheap to construct; keeps no state but
// its name. Format strings are printf's; their arguments are filled in only for records that pass.
class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  void debug(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void info(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void warning(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void error(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void critical(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  // Preformatted text, taken as it is ("%" has no meaning here). With `error`, the error's kind, text
  // and chain of causes follow the message on the next lines.
  void log(Level level, std::string_view message, std::exception_ptr error = nullptr) const;
  // printf-style with an error attached, e.g. log_error(Level::error, std::current_exception(), "...").
  void log_error(Level level, std::exception_ptr error, const char* format, ...) const
      __attribute__((format(printf, 4, 5)));

  // Whether a record of this level would pass the root logger's level.
  bool enabled_for(Level level) const;

 private:
  std::string name_;
};

// ---- Set-up ------------------------------------------------------------------------------------------

inline constexpr const char* kLogFileName = "Tessalune.log";
inline constexpr std::uint64_t kMaxLogBytes = 2'097'152;
inline constexpr int kLogBackups = 3;
inline constexpr const char* kNoLogWarning =
    "A diagnostic log could not be created in the user profile or temporary folder.";

// Attaches the one handler and sets the root level to INFO; returns the log file's path, or nullopt when
// the fallback was used. Idempotent: later calls return the first call's result and change nothing.
// A candidate folder that cannot be made safe and usable is skipped silently; see log_directory().
std::optional<std::filesystem::path> setup_logging();
// The log file in use; nullopt before setup_logging() and after a fallback.
std::optional<std::filesystem::path> get_log_path();

// ---- Standard streams ---------------------------------------------------------------------------------

// A program started from a desktop may have neither stream.
enum class StandardStream { output, error };
bool has_standard_stream(StandardStream stream);
// Writes all of `text`, continuing short writes; failures are ignored.
void write_standard_stream(StandardStream stream, std::string_view text);

// ---- Candidate folders (pure, so both platforms can be checked anywhere) --------------------------------

enum class Platform { windows, posix };
enum class Candidate { user_profile, temporary };

// What the folder choice reads from the system.
struct LogEnvironment {
  // An environment variable's value; nullopt when unset.
  std::function<std::optional<std::string>(const std::string& name)> variable;
  // The user's home folder; nullopt when it cannot be determined.
  std::function<std::optional<std::filesystem::path>()> home_folder;
  // The system's temporary folder.
  std::function<std::filesystem::path()> temporary_folder;
};

// The candidate folder <base>/Tessalune/logs. user_profile: base is LOCALAPPDATA (Windows) or
// XDG_STATE_HOME (elsewhere) when set and not empty, used unchanged; else home/AppData/Local or
// home/.local/state. temporary: base is the temporary folder. nullopt when the home folder is needed but
// unknown. Each candidate is worked out only when asked for.
std::optional<std::filesystem::path> log_directory(Platform platform, Candidate candidate,
                                                   const LogEnvironment& env);
Platform current_platform();
// The running process's environment, home folder and temporary folder.
LogEnvironment process_environment();

// ---- Uncaught errors -----------------------------------------------------------------------------------

// The hook for an error that escapes the main thread: logs "Unhandled application error" at CRITICAL on
// "Tessalune" with the error, then, when standard error exists, hands it on to the default report
// (the error written to standard error). Never throws.
void uncaught_exception(std::exception_ptr error);

struct ThreadErrorArgs {
  std::exception_ptr error;
  std::optional<std::string> thread_name;  // nullopt or empty: "worker"
};
// The hook for an error that escapes a background thread: logged as "Unhandled background error in <name>" at ERROR on "Tessalune" and,
// when standard error exists, handed on to the background-error hook that was in place before the first
// install_exception_hooks(). Never throws.
void uncaught_thread_exception(const ThreadErrorArgs& args);

// The hook for an error that a callback raised and core::safe_call dropped: logged as "Ignored an error
// raised by a callback" at WARNING on "Tessalune" with the error; the caller went on. Never throws.
void dropped_callback_error(std::exception_ptr error);

// The hook for the line a child process wrote to its captured standard error (core::ChildErrors):
// logged as "<child's name> wrote: <line>" at WARNING on "Tessalune". Never throws.
void child_wrote(const std::string& child_name, const std::string& line);

// Routes std::terminate with an active exception (an error escaping main or any noexcept boundary)
// through uncaught_exception, after which the process ends with status 1, installs
// uncaught_thread_exception as core's background-error hook, dropped_callback_error as core's
// dropped-error hook and child_wrote as core's child-errors hook. Calling it again re-installs the same
// hooks; the background-error hook still hands on to the one in place before the first call.
void install_exception_hooks();

// ---- Formatting (pure) ---------------------------------------------------------------------------------

struct Record {
  Level level = Level::info;
  std::string logger;
  std::string thread;
  std::chrono::system_clock::time_point created;
  std::string message;
  std::exception_ptr error;
};

// "YYYY-MM-DD HH:MM:SS,mmm" in local time, milliseconds truncated.
std::string format_asctime(std::chrono::system_clock::time_point t);
// The error's lines: "<Kind>: <text>" (the kind alone when the text is empty), then one line
// "Caused by <Kind>: <text>" per attached cause, each as core::display_line shows it (a line break in an
// error's text shows as U+240A). Lines are separated by "\n", no trailing line end.
std::string traceback_text(const std::exception_ptr& error);
// A record as the log file holds it, with its line end: its line as core::display_line shows it, then
// the traceback, if any, on the next lines.
std::string format_line(const Record& record);
// A record as bare text (the fallback handler), with its line end: the message as core::display_line
// shows it, then the traceback, if any.
std::string format_bare(const Record& record);

}  // namespace diagnostics

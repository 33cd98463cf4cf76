// The root logger, its one handler and setup_logging.
#include "diagnostics/diagnostics.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

#include "diagnostics/diagnostics_logfile.h"
#include "core/errors.h"
#include "core/threads.h"

namespace diagnostics {
namespace {

class Handler {
 public:
  virtual ~Handler() = default;
  // Writes one whole record; never throws.
  virtual void emit(const Record& record) = 0;
};

class FileHandler final : public Handler {
 public:
  explicit FileHandler(std::unique_ptr<detail::LogFile> file) : file_(std::move(file)) {}
  void emit(const Record& record) override {
    const std::string line = format_line(record);
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      file_->write_record(line, kMaxLogBytes, kLogBackups);
    } catch (const std::exception& e) {
      // The record is lost; the code that logged never hears of it.
      if (detail::has_stderr()) detail::write_stderr("Diagnostic log write failed: " + core::error_text(e) + "\n");
    }
  }

 private:
  std::mutex mutex_;  // guards file_
  std::unique_ptr<detail::LogFile> file_;
};

class StderrHandler final : public Handler {
 public:
  void emit(const Record& record) override {
    const std::string text = format_bare(record);
    std::lock_guard<std::mutex> lock(mutex_);
    detail::write_stderr(text);
  }

 private:
  std::mutex mutex_;
};

class DiscardHandler final : public Handler {
 public:
  void emit(const Record&) override {}
};

// Root logger state. The handler is set once and deliberately never destroyed: detached threads may log
// until the process ends, and a record is written by the time emit returns, so nothing needs flushing.
std::atomic<int> g_root_level{static_cast<int>(Level::warning)};
std::atomic<Handler*> g_handler{nullptr};

std::mutex g_setup_mutex;
// Written once by setup_logging under g_setup_mutex; read under it.
std::optional<std::filesystem::path> g_log_path;

// Before setup_logging, records that pass (WARNING and up) go to standard error as bare text.
StderrHandler& last_resort() {
  static StderrHandler* handler = new StderrHandler;
  return *handler;
}

void dispatch(Level level, const std::string& logger, std::string message, std::exception_ptr error) {
  try {
    Record record{level, logger, core::current_thread_name(), std::chrono::system_clock::now(),
                  std::move(message), std::move(error)};
    if (Handler* handler = g_handler.load(std::memory_order_acquire)) {
      handler->emit(record);
    } else if (detail::has_stderr()) {
      last_resort().emit(record);
    }
  } catch (...) {
    // Logging never throws (out of memory is the only way here).
  }
}

std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string text(static_cast<size_t>(n), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

std::unique_ptr<detail::LogFile> open_candidate(const std::filesystem::path& folder) {
  // The last two components are ours to create and check; the base is the user's or system's choice.
  return std::make_unique<detail::LogFile>(folder.parent_path().parent_path(),
                                           std::vector<std::string>{folder.parent_path().filename().string(),
                                                                    folder.filename().string()},
                                           kLogFileName);
}

}  // namespace

bool Logger::enabled_for(Level level) const {
  return static_cast<int>(level) >= g_root_level.load(std::memory_order_relaxed);
}

void Logger::log(Level level, std::string_view message, std::exception_ptr error) const {
  if (!enabled_for(level)) return;
  dispatch(level, name_, std::string(message), std::move(error));
}

#define DIAGNOSTICS_PRINTF_LEVEL(method, lvl)          \
  void Logger::method(const char* format, ...) const { \
    if (!enabled_for(lvl)) return;                     \
    va_list args;                                      \
    va_start(args, format);                            \
    std::string text = vformat(format, args);          \
    va_end(args);                                      \
    dispatch(lvl, name_, std::move(text), nullptr);    \
  }
DIAGNOSTICS_PRINTF_LEVEL(debug, Level::debug)
DIAGNOSTICS_PRINTF_LEVEL(info, Level::info)
DIAGNOSTICS_PRINTF_LEVEL(warning, Level::warning)
DIAGNOSTICS_PRINTF_LEVEL(error, Level::error)
DIAGNOSTICS_PRINTF_LEVEL(critical, Level::critical)
#undef DIAGNOSTICS_PRINTF_LEVEL

void Logger::log_error(Level level, std::exception_ptr error, const char* format, ...) const {
  if (!enabled_for(level)) return;
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  dispatch(level, name_, std::move(text), std::move(error));
}

std::optional<std::filesystem::path> setup_logging() {
  std::lock_guard<std::mutex> lock(g_setup_mutex);
  if (g_handler.load() != nullptr) return g_log_path;
  g_root_level = static_cast<int>(Level::info);

  const LogEnvironment env = process_environment();
  for (Candidate candidate : {Candidate::user_profile, Candidate::temporary}) {
    std::optional<std::filesystem::path> folder;
    try {
      folder = log_directory(current_platform(), candidate, env);
    } catch (const std::exception&) {
      // The home or temporary folder could not be worked out: as good as an unusable folder.
    }
    if (!folder) continue;
    std::unique_ptr<detail::LogFile> file;
    try {
      file = open_candidate(*folder);
    } catch (const core::OsError&) {
      continue;  // skipped silently; the next candidate may do
    } catch (const std::filesystem::filesystem_error&) {
      continue;
    }
    g_log_path = file->path();
    g_handler.store(new FileHandler(std::move(file)), std::memory_order_release);
    return g_log_path;
  }

  if (detail::has_stderr())
    g_handler.store(new StderrHandler, std::memory_order_release);
  else
    g_handler.store(new DiscardHandler, std::memory_order_release);
  Logger("root").warning("%s", kNoLogWarning);
  return std::nullopt;
}

std::optional<std::filesystem::path> get_log_path() {
  std::lock_guard<std::mutex> lock(g_setup_mutex);
  return g_log_path;
}

}  // namespace diagnostics

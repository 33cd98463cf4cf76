// How records look: the log file's line and the fallback's bare text.
#include <ctime>

#include "diagnostics/diagnostics.h"
#include "core/errors.h"
#include "core/text.h"

namespace diagnostics {
namespace {

#ifdef _WIN32
constexpr std::string_view kLineEnd = "\r\n";
#else
constexpr std::string_view kLineEnd = "\n";
#endif

// Causes are followed this far at most, so a chain that loops back cannot hang the log.
constexpr int kMaxCauses = 16;

std::exception_ptr cause_of(const std::exception& e) {
  if (const auto* ours = dynamic_cast<const core::Error*>(&e)) return ours->cause();
  return nullptr;
}

// "<Kind>: <text>", the kind alone when the text is empty, and the error's cause. One line: an error's
// text may quote a local name made from a phone's, line breaks and all.
std::string describe(const std::exception_ptr& error, std::exception_ptr& cause) {
  cause = nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    cause = cause_of(e);
    std::string line = core::error_kind_name(e);
    const char* text = e.what();
    if (text != nullptr && *text != '\0') line.append(": ").append(text);
    return core::display_line(line);
  } catch (...) {
    return "unknown error";
  }
}

// Text mode: every line end inside the record is the platform's.
std::string with_line_ends(std::string text) {
  if (kLineEnd == "\n") return text;
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '\n') out.append(kLineEnd);
    else out.push_back(c);
  }
  return out;
}

// The record's first line, shown by core::display_line: every message may quote outside text (a
// phone's names, local paths made from them), so each record is one line of UTF-8 whoever logged it,
// with no mark of its own that could forge another record or turn the line around. The traceback's
// lines follow, one per error.
std::string finish(std::string_view first_line, const Record& record) {
  std::string text = core::display_line(first_line);
  if (record.error) text.append("\n").append(traceback_text(record.error));
  text.push_back('\n');
  return with_line_ends(std::move(text));
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
    case Level::critical: return "CRITICAL";
  }
  return "NOTSET";
}

std::string format_asctime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since_epoch = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  if (secs > since_epoch) secs -= seconds(1);  // floor for times before 1970
  const auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d,%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  return buf;
}

std::string traceback_text(const std::exception_ptr& error) {
  std::exception_ptr cause;
  std::string text = describe(error, cause);
  for (int depth = 0; cause && depth < kMaxCauses; ++depth) {
    std::exception_ptr next;
    text.append("\nCaused by ").append(describe(cause, next));
    cause = next;
  }
  return text;
}

std::string format_line(const Record& record) {
  std::string text = format_asctime(record.created);
  text.append(" ").append(level_name(record.level));
  text.append(" [").append(record.thread).append("] ");
  text.append(record.logger).append(": ").append(record.message);
  return finish(text, record);
}

std::string format_bare(const Record& record) { return finish(record.message, record); }

}  // namespace diagnostics

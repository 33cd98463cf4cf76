// Reads the diagnostic log back for the start-up tests.
#pragma once

#include <string>
#include <vector>

namespace startup_test {

// Each record of a log file's text as "LEVEL logger: message" (time and thread dropped); the lines of a
// traceback as they stand.
inline std::vector<std::string> log_records(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    // "2026-12-14 22:07:09,123 INFO [thread] main: message"
    if (line.size() > 24 && line[4] == '-' && line[19] == ',') {
      const size_t level_end = line.find(' ', 24);
      const size_t thread_end = line.find("] ", level_end);
      if (level_end != std::string::npos && thread_end != std::string::npos)
        line = line.substr(24, level_end - 24) + " " + line.substr(thread_end + 2);
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace startup_test

// A whole scan with everything it reports recorded, for the scanner's tests over any facade.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/device_api.h"
#include "core/errors.h"
#include "core/event.h"
#include "scan/rollsift.h"

namespace scan_test {

struct Recorded {
  std::vector<double> progress;
  std::vector<std::string> lines;
  std::vector<std::pair<core::MediaCounts, int64_t>> stats;
  std::optional<core::ScanResult> result;
  std::string error;  // "<kind>: <text>" of the error the scan ended with
};

// Runs one scan over `bay`. on_line runs on the scan's thread after each activity line is recorded.
inline Recorded record_scan(const core::Cradlebay& bay, const rollsift::FilterPred& filter = {},
                            const core::EventPtr& stop = nullptr,
                            const std::function<void(const std::string&)>& on_line = nullptr) {
  Recorded r;
  try {
    r.result = rollsift::scan_media_afc(
        bay, [&](double p) { r.progress.push_back(p); },
        [&](const std::string& line) {
          r.lines.push_back(line);
          if (on_line) on_line(line);
        },
        [&](const core::MediaCounts& counts, int64_t bytes) { r.stats.emplace_back(counts, bytes); }, filter, stop);
  } catch (const core::Error& e) {
    r.error = std::string(e.kind()) + ": " + e.what();
  } catch (const core::ScanCancelled& e) {
    r.error = std::string("ScanCancelled: ") + e.what();
  }
  return r;
}

}  // namespace scan_test

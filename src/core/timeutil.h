// Time stamps. Persisted times (checkpoint, receipt) are UTC ISO 8601 in the stored time format
// (ARCHITECTURE.md, "Stored formats"): "%Y-%m-%dT%H:%M:%S", then ".%06d" unless the microseconds are 0, then "+00:00".
#pragma once

#include <cstdint>
#include <string>

namespace core {

// Microseconds since the Unix epoch, UTC, from the wall clock.
int64_t now_utc_micros();
// "2026-12-17T04:43:34.123456+00:00" (fraction left out when 0).
std::string utc_iso(int64_t micros);
std::string now_utc_iso();
// Local time with a strftime format, e.g. "%Y%m%d_%H%M%S".
std::string local_time_text(const char* format, int64_t micros);
// Seconds on the monotonic clock.
double monotonic_seconds();

}  // namespace core

/*
 * Reads the clocks and turns microsecond counts into text. Both formatters first split the count
 * into whole seconds and a fraction, then let strftime write the seconds; the UTC form adds the
 * fraction and a fixed offset, the local form drops the fraction.
 */
#include "core/timeutil.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace core {

int64_t now_utc_micros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {
// Floor division so that times before 1970 split into a second and a non-negative fraction.
void split_micros(int64_t micros, time_t& seconds, int& fraction) {
  int64_t s = micros / 1000000;
  int64_t f = micros % 1000000;
  // Integer division truncates toward zero, so -1 gives s = 0 and f = -1; this step turns that
  // into second -1 with fraction 999999.
  if (f < 0) {
    f += 1000000;
    s -= 1;
  }
  seconds = static_cast<time_t>(s);
  fraction = static_cast<int>(f);
}
}  // namespace

std::string utc_iso(int64_t micros) {
  time_t seconds;
  int fraction;
  split_micros(micros, seconds, fraction);
  struct tm tm_utc {};
  gmtime_r(&seconds, &tm_utc);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm_utc);
  std::string out(buf, n);
  if (fraction != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06d", fraction);
    out += frac;
  }
  return out + "+00:00";
}

std::string now_utc_iso() { return utc_iso(now_utc_micros()); }

std::string local_time_text(const char* format, int64_t micros) {
  time_t seconds;
  int fraction;
  split_micros(micros, seconds, fraction);
  struct tm tm_local {};
  localtime_r(&seconds, &tm_local);
  char buf[256];
  // strftime returns 0 when the text does not fit, so a result over 255 characters comes back
  // empty.
  const size_t n = std::strftime(buf, sizeof buf, format, &tm_local);
  return std::string(buf, n);
}

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace core

#include "scan/media.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "core/errors.h"
#include "core/text.h"

namespace rollsift {
namespace {

// The zero of every block of Unicode decimal digits (category Nd, Unicode 14.0); each block holds the
// ten consecutive code points zero..nine. Generated from the Unicode 14.0 character database; exactly
// the set that a Unicode "\d" accepts.
constexpr char32_t kDecimalZeros[] = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,
    0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,
    0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,
    0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0,
    0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60,
    0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0,
};

// The digit value of a Unicode decimal digit, or -1.
int decimal_value(char32_t c) {
  const auto* end = std::end(kDecimalZeros);
  const auto* it = std::upper_bound(std::begin(kDecimalZeros), end, c);
  if (it == std::begin(kDecimalZeros)) return -1;
  const char32_t offset = c - *(it - 1);
  return offset < 10 ? static_cast<int>(offset) : -1;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// One attempt of the date pattern at position `at`; on a match fills the parts and the end position.
bool match_date_at(const std::u32string& s, size_t at, int& year, int& month, int& day, size_t& end) {
  const size_t n = s.size();
  auto digit = [&](size_t k) { return k < n ? decimal_value(s[k]) : -1; };
  auto separator = [&](size_t k) { return k < n && (s[k] == U'-' || s[k] == U'_'); };
  if (at > 0 && digit(at - 1) >= 0) return false;
  // The first character of each part is one of the ASCII characters named by the pattern.
  if (at >= n || (s[at] != U'1' && s[at] != U'2')) return false;
  year = s[at] - U'0';
  for (size_t k = at + 1; k < at + 4; ++k) {
    const int d = digit(k);
    if (d < 0) return false;
    year = year * 10 + d;
  }
  size_t p = at + 4;
  // An optional separator cannot be backtracked into a match: the next part starts with a digit.
  if (separator(p)) ++p;
  if (p >= n || (s[p] != U'0' && s[p] != U'1') || digit(p + 1) < 0) return false;
  month = (s[p] - U'0') * 10 + digit(p + 1);
  p += 2;
  if (separator(p)) ++p;
  if (p >= n || s[p] < U'0' || s[p] > U'3' || digit(p + 1) < 0) return false;
  day = (s[p] - U'0') * 10 + digit(p + 1);
  p += 2;
  if (digit(p) >= 0) return false;
  end = p;
  return true;
}

std::optional<YearMonth> local_year_month(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
  if (localtime_r(&t, &parts) == nullptr) return std::nullopt;
  const long year = parts.tm_year + 1900L;
  // Dates have years 1..9999; glibc converts far larger ones.
  if (year < 1 || year > 9999) return std::nullopt;
  return YearMonth{static_cast<int>(year), parts.tm_mon + 1};
}

// Seconds as a real number: rounded to microseconds half to even, as a date-time from a time stamp is.
std::optional<YearMonth> local_year_month(double seconds) {
  double whole = 0;
  const double micros = std::nearbyint(std::modf(seconds, &whole) * 1e6);
  if (micros >= 1e6) whole += 1;
  if (!(whole < 9.2e18)) return std::nullopt;
  return local_year_month(static_cast<int64_t>(whole));
}

std::optional<YearMonth> from_number(double value) {
  if (!std::isfinite(value) || value <= 0) return std::nullopt;
  if (value >= 1e14) value /= 1e9;  // nanoseconds since the epoch
  return local_year_month(value);
}

// Year and month of a UTC date-time, with no time-zone conversion.
std::optional<YearMonth> from_date(core::DateTime t) {
  constexpr int64_t kMicrosPerDay = 86400LL * 1000000LL;
  int64_t days = t.micros / kMicrosPerDay;
  if (t.micros % kMicrosPerDay < 0) --days;
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  if (year < 1 || year > 9999) return std::nullopt;
  return YearMonth{static_cast<int>(year), static_cast<int>(month)};
}

// The lower-cased extension of the last component, or empty text.
std::string extension_of(std::string_view name) {
  name = file_name_of(name);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (name.find_first_not_of('.') >= dot) return {};
  return core::ascii_lower(name.substr(dot));
}

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view ext) {
  return std::find(set.begin(), set.end(), ext) != set.end();
}

}  // namespace

bool is_media(std::string_view name) {
  // Only the last five bytes can hold an extension. ASCII lower-casing is exact here: the only
  // non-ASCII character whose lower case is ASCII is the Kelvin sign, and no extension has a "k".
  static_assert(std::all_of(MEDIA_EXT.begin(), MEDIA_EXT.end(),
                            [](std::string_view ext) { return ext.size() <= 5 && ext.find('k') == ext.npos; }));
  const std::string tail = core::ascii_lower(name.substr(name.size() > 5 ? name.size() - 5 : 0));
  return std::any_of(MEDIA_EXT.begin(), MEDIA_EXT.end(),
                     [&](std::string_view ext) { return core::ends_with(tail, ext); });
}

bool is_photo(std::string_view name) { return contains(PHOTO_EXT, extension_of(name)); }

bool is_video(std::string_view name) { return contains(VIDEO_EXT, extension_of(name)); }

std::optional<YearMonth> guess_ym_from_name(std::string_view name) {
  const std::u32string s = core::decode_utf8(name);
  size_t at = 0;
  while (at < s.size()) {
    int year = 0, month = 0, day = 0;
    size_t end = 0;
    if (!match_date_at(s, at, year, month, day, end)) {
      ++at;
      continue;
    }
    if (month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month))
      return YearMonth{year, month};
    at = end;  // matches never overlap
  }
  return std::nullopt;
}

std::optional<YearMonth> file_date(const core::Value* stat) {
  if (stat == nullptr || !stat->is_map()) return std::nullopt;
  const core::Value* mtime = stat->get("st_mtime");
  if (mtime == nullptr) return std::nullopt;
  switch (mtime->kind()) {
    case core::Value::Kind::Date:
      return from_date(mtime->as_date());
    case core::Value::Kind::Int: {
      const int64_t v = mtime->as_int();
      if (v <= 0) return std::nullopt;
      if (v >= 100000000000000LL) return from_number(static_cast<double>(v));
      return local_year_month(v);
    }
    case core::Value::Kind::UInt:
      return from_number(static_cast<double>(mtime->as_uint()));
    case core::Value::Kind::Double:
      return from_number(mtime->as_double());
    default:
      return std::nullopt;
  }
}

MediaFilter::MediaFilter(std::optional<int> year, std::optional<int> month, std::string kind)
    : year_(year), month_(month), kind_(std::move(kind)), has_date_filter_(year || month) {}

bool MediaFilter::matches(std::string_view path, const core::Value* stat) const {
  const std::string_view name = file_name_of(path);
  if (kind_ == "photos" && !is_photo(name)) return false;
  if (kind_ == "videos" && !is_video(name)) return false;
  if (!has_date_filter_) return true;
  std::optional<YearMonth> date = guess_ym_from_name(name);
  if (!date) date = file_date(stat);
  if (!date) return false;
  return (!year_ || *year_ == date->year) && (!month_ || *month_ == date->month);
}

MediaFilter make_filter(const core::Value& year, const core::Value& month, const core::Value& kind) {
  auto whole_in = [](const core::Value& v, int64_t lo, int64_t hi) -> std::optional<int> {
    if (!v.is_int() || v.as_int() < lo || v.as_int() > hi) return std::nullopt;
    return static_cast<int>(v.as_int());
  };
  std::optional<int> y, m;
  if (!year.is_none() && !(y = whole_in(year, 1, 9999))) throw core::ValueError("Choose a valid four-digit year.");
  if (!month.is_none() && !(m = whole_in(month, 1, 12))) throw core::ValueError("Choose a month between 1 and 12.");
  std::string k = "all";
  if (kind.is_text() && !kind.as_text().empty()) {
    k = core::ascii_lower(kind.as_text());
  } else if (!kind.is_none() && !kind.is_text()) {
    k.clear();
  }
  if (k != "all" && k != "photos" && k != "videos")
    throw core::ValueError("Media type must be all, photos, or videos.");
  return MediaFilter(y, m, std::move(k));
}

}  // namespace rollsift

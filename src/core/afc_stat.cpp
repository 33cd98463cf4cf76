/*
 * Turns the size entry of a file's information, which may arrive as a signed integer, an unsigned
 * one or text, into one checked int64_t.
 */
#include "core/afc_stat.h"

#include <limits>

namespace core {

std::optional<int64_t> stat_size(const Value& afc_stat) {
  const Value* size = afc_stat.get("st_size");
  if (size == nullptr) return std::nullopt;
  if (size->is_int()) return size->as_int() >= 0 ? std::optional<int64_t>(size->as_int()) : std::nullopt;
  if (size->is_uint()) {
    if (size->as_uint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(size->as_uint());
  }
  if (!size->is_text() || size->as_text().empty()) return std::nullopt;
  int64_t value = 0;
  for (const char c : size->as_text()) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, since signed overflow is undefined. At 922337203685477580 a next
    // digit 7 still fits; 8 is refused.
    if (value > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace core

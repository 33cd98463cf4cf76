/*
 * Implements the insertion-ordered map and the longer members of the dynamic value. The map is a
 * plain vector of pairs searched from the front; its keys stay unique because set() looks before
 * it appends and from_items() finds repeats by sorting positions. A value's lookup relies on the
 * map's, and repr() calls itself for the elements of lists and maps.
 */
#include "core/value.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <numeric>

namespace core {

ValueMap::ValueMap(std::initializer_list<Item> items) {
  // Going through set() lets a key repeated in the list keep its first place and take its last
  // value.
  for (const auto& item : items) set(item.first, item.second);
}

void ValueMap::set(const std::string& key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  items_.emplace_back(key, std::move(value));
}

std::optional<ValueMap> ValueMap::from_items(std::vector<Item> items, RepeatedKeys repeated) {
  // Positions sorted by key, equal keys in their order, so each run of one key is first to last.
  std::vector<size_t> order(items.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&items](size_t a, size_t b) { return items[a].first < items[b].first; });
  std::vector<bool> dropped(items.size(), false);
  bool any_dropped = false;
  for (size_t run = 0; run < order.size();) {
    size_t end = run + 1;
    while (end < order.size() && items[order[end]].first == items[order[run]].first) ++end;
    if (end - run > 1) {
      if (repeated == RepeatedKeys::Refuse) return std::nullopt;
      // For keys b, a, b the sorted positions are 1, 0, 2. The run of b is positions 0 and 2, so
      // item 0 takes item 2's value and item 2 is dropped, leaving b, a.
      items[order[run]].second = std::move(items[order[end - 1]].second);
      for (size_t i = run + 1; i < end; ++i) dropped[order[i]] = true;
      any_dropped = true;
    }
    run = end;
  }
  ValueMap map;
  // Without repeats the whole vector is handed over and no item is moved singly.
  if (!any_dropped) {
    map.items_ = std::move(items);
    return map;
  }
  map.items_.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i)
    if (!dropped[i]) map.items_.push_back(std::move(items[i]));
  return map;
}

// The pointer goes into items_, so a set() that appends or an erase() can leave it dangling.
const Value* ValueMap::find(const std::string& key) const {
  for (const auto& item : items_)
    if (item.first == key) return &item.second;
  return nullptr;
}

Value* ValueMap::find(const std::string& key) {
  for (auto& item : items_)
    if (item.first == key) return &item.second;
  return nullptr;
}

bool ValueMap::erase(const std::string& key) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->first == key) {
      // Erasing invalidates the iterator, so the loop must end here; unique keys mean there is no
      // second match to look for.
      items_.erase(it);
      return true;
    }
  }
  return false;
}

// Order counts: the same pairs inserted in another order compare unequal.
bool ValueMap::operator==(const ValueMap& other) const { return items_ == other.items_; }

Value::Value(unsigned long long u) {
  // Equality compares the kind before the number, so each number needs one form:
  // 9223372036854775807 is stored as int64, and one more becomes uint64.
  if (u <= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()))
    v_ = static_cast<int64_t>(u);
  else
    v_ = static_cast<uint64_t>(u);
}

const Value* Value::get(const std::string& key) const {
  if (!is_map()) return nullptr;
  return as_map().find(key);
}

std::optional<std::string> Value::text_or_none() const {
  if (is_text()) return as_text();
  return std::nullopt;
}

const char* kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::None: return "none";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int: return "int";
    case Value::Kind::UInt: return "uint";
    case Value::Kind::Double: return "float";
    case Value::Kind::Text: return "str";
    case Value::Kind::Bytes: return "bytes";
    case Value::Kind::Date: return "datetime";
    case Value::Kind::List: return "list";
    case Value::Kind::Map: return "dict";
  }
  return "?";
}

namespace {
void quote_into(std::string& out, const std::string& s, char q) {
  out += q;
  // Read as unsigned, bytes from 0x80 up pass through unchanged; as signed chars they would be
  // negative and count as control characters. A newline becomes \x0a.
  for (unsigned char c : s) {
    if (c == '\\' || c == static_cast<unsigned char>(q)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += q;
}
}  // namespace

std::string Value::repr() const {
  std::string out;
  char buf[64];
  switch (kind()) {
    case Kind::None: return "None";
    case Kind::Bool: return as_bool() ? "True" : "False";
    case Kind::Int: std::snprintf(buf, sizeof buf, "%" PRId64, as_int()); return buf;
    case Kind::UInt: std::snprintf(buf, sizeof buf, "%" PRIu64, as_uint()); return buf;
    // Seventeen significant digits are enough to read the same double back, so 0.1 shows as
    // 0.10000000000000001.
    case Kind::Double: std::snprintf(buf, sizeof buf, "%.17g", as_double()); return buf;
    case Kind::Text: quote_into(out, as_text(), '\''); return out;
    case Kind::Bytes: out = "b"; quote_into(out, as_bytes().data, '\''); return out;
    case Kind::Date: std::snprintf(buf, sizeof buf, "datetime(%" PRId64 "us)", as_date().micros); return buf;
    case Kind::List: {
      out = "[";
      bool first = true;
      for (const auto& v : as_list()) {
        if (!first) out += ", ";
        first = false;
        out += v.repr();
      }
      return out + "]";
    }
    case Kind::Map: {
      out = "{";
      bool first = true;
      for (const auto& [k, v] : as_map()) {
        if (!first) out += ", ";
        first = false;
        quote_into(out, k, '\'');
        out += ": ";
        out += v.repr();
      }
      return out + "}";
    }
  }
  return out;
}

}  // namespace core

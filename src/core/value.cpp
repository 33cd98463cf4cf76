#include "core/value.h"

#include <cinttypes>
#include <cstdio>
#include <limits>

namespace core {

ValueMap::ValueMap(std::initializer_list<Item> items) {
  for (const auto& item : items) set(item.first, item.second);
}

void ValueMap::set(const std::string& key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  items_.emplace_back(key, std::move(value));
}

void ValueMap::append_new(std::string key, Value value) { items_.emplace_back(std::move(key), std::move(value)); }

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
      items_.erase(it);
      return true;
    }
  }
  return false;
}

bool ValueMap::operator==(const ValueMap& other) const { return items_ == other.items_; }

Value::Value(unsigned long long u) {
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

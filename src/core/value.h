// Value: the dynamic value that lockdown answers, AFC file information and everything crossing the
// device channel are made of. A tagged union of none, bool, int64, uint64 (only for numbers above
// INT64_MAX), double, text, bytes, UTC date-time, list and an insertion-ordered map with text keys.
//
// Values are plain data: copyable, comparable, not thread-safe for concurrent mutation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace core {

class Value;

// Raw bytes, kept apart from text so that "data" and "string" stay different kinds.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// A point in time as microseconds since the Unix epoch, UTC.
struct DateTime {
  int64_t micros = 0;
  bool operator==(const DateTime&) const = default;
};

using ValueList = std::vector<Value>;

// How ValueMap::from_items treats a key that comes again.
enum class RepeatedKeys { KeepLastValue, Refuse };

// Map with text keys that keeps insertion order; assigning an existing key keeps its place.
class ValueMap {
 public:
  using Item = std::pair<std::string, Value>;

  ValueMap() = default;
  ValueMap(std::initializer_list<Item> items);

  // The map of `items` in their order, built with O(n log n) key comparisons whatever the keys are:
  // no hashing, as keys often come from the phone. A key that comes again keeps its first place and
  // takes its last value; with RepeatedKeys::Refuse the result is nullopt instead.
  static std::optional<ValueMap> from_items(std::vector<Item> items, RepeatedKeys repeated);

  // Inserts or replaces; a replaced key keeps its position. Looks the key up among all the others:
  // a map of many keys is built with from_items().
  void set(const std::string& key, Value value);
  // Null when the key is absent.
  const Value* find(const std::string& key) const;
  Value* find(const std::string& key);
  bool contains(const std::string& key) const { return find(key) != nullptr; }
  bool erase(const std::string& key);
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::vector<Item>& items() const { return items_; }
  std::vector<Item>::const_iterator begin() const { return items_.begin(); }
  std::vector<Item>::const_iterator end() const { return items_.end(); }

  bool operator==(const ValueMap& other) const;

 private:
  std::vector<Item> items_;
};

class Value {
 public:
  enum class Kind { None, Bool, Int, UInt, Double, Text, Bytes, Date, List, Map };
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes,
                               DateTime, ValueList, ValueMap>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(long i) : v_(static_cast<int64_t>(i)) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  // Unsigned numbers that fit int64 are stored as int64; only larger ones keep the uint64 kind.
  Value(unsigned long long u);
  Value(unsigned long u) : Value(static_cast<unsigned long long>(u)) {}
  Value(unsigned int u) : v_(int64_t{u}) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(DateTime t) : v_(t) {}
  Value(ValueList l) : v_(std::move(l)) {}
  Value(ValueMap m) : v_(std::move(m)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_none() const { return kind() == Kind::None; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_uint() const { return kind() == Kind::UInt; }
  bool is_double() const { return kind() == Kind::Double; }
  bool is_text() const { return kind() == Kind::Text; }
  bool is_bytes() const { return kind() == Kind::Bytes; }
  bool is_date() const { return kind() == Kind::Date; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_map() const { return kind() == Kind::Map; }

  // Accessors throw std::bad_variant_access on a kind mismatch.
  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  uint64_t as_uint() const { return std::get<uint64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_text() const { return std::get<std::string>(v_); }
  const Bytes& as_bytes() const { return std::get<Bytes>(v_); }
  Bytes& as_bytes() { return std::get<Bytes>(v_); }
  DateTime as_date() const { return std::get<DateTime>(v_); }
  const ValueList& as_list() const { return std::get<ValueList>(v_); }
  ValueList& as_list() { return std::get<ValueList>(v_); }
  const ValueMap& as_map() const { return std::get<ValueMap>(v_); }
  ValueMap& as_map() { return std::get<ValueMap>(v_); }

  // Convenience lookups that never throw: null when this is no map or the key is absent.
  const Value* get(const std::string& key) const;
  std::optional<std::string> text_or_none() const;

  const Storage& storage() const { return v_; }
  bool operator==(const Value& other) const { return v_ == other.v_; }

  // Short debugging form (strings quoted, bytes as b'..'); not a stable format.
  std::string repr() const;

 private:
  Storage v_;
};

// Name of a kind for messages ("none", "bool", "int", ...).
const char* kind_name(Value::Kind kind);

}  // namespace core

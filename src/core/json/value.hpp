#pragma once
// A generic JSON value for documents read as a whole (the genesis manifest, RPC requests,
// parked records). Numbers are held as the reader holds them: a non-negative integer that
// fits 64 bits, a negative one that fits, or else a float. A parsed object is ordered by
// the UTF-8 bytes of its member names and holds each name once (a repeated name keeps its
// last value); an object built in code keeps its insertion order unless asked to sort.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace tesmir::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;

class Object {
 public:
  // Through const, its members are values: a value to a read.
  using tesmir_reads_through_const = Object;
  Object() = default;

  // Defined after Value: the member type must be complete before the vector is used
  // (clang instantiates these eagerly).
  std::size_t size() const noexcept;
  bool empty() const noexcept;
  std::vector<Member>::const_iterator begin() const;
  std::vector<Member>::const_iterator end() const;
  std::vector<Member>::iterator begin();
  std::vector<Member>::iterator end();
  bool sorted() const noexcept { return sorted_; }

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Replaces the value of an existing member, else adds the member (in place when the
  // object is sorted, at the end otherwise).
  Value& set(std::string key, Value v);
  // Adds a member at the end without looking for an existing one.
  void push_back(std::string key, Value v);
  bool erase(std::string_view key);
  // Sorts by name bytes; of repeated names the last one stays.
  void sort_unique();

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
  bool sorted_ = true;
};

// A float as held: its value and, when it was read from text, the literal as written, so
// that an integer too wide for 64 bits (which reads as a float) can still be had exactly.
struct Float {
  double value = 0;
  std::string literal;
  friend bool operator==(const Float& a, const Float& b) { return a.value == b.value; }
};

class Value {
 public:
  // Through const, what it holds is a value: a value to a read.
  using tesmir_reads_through_const = Value;
  enum class Type : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(std::uint64_t v) : v_(v) {}
  Value(std::uint32_t v) : v_(std::uint64_t{v}) {}
  Value(int v) : Value(static_cast<std::int64_t>(v)) {}
  // A non-negative signed value is held as unsigned, as the reader would hold it.
  Value(std::int64_t v) {
    if (v >= 0) v_ = static_cast<std::uint64_t>(v);
    else v_ = v;
  }
  Value(double v) : v_(Float{v, {}}) {}
  Value(Float v) : v_(std::move(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(json::Array v) : v_(std::move(v)) {}
  Value(json::Object v) : v_(std::move(v)) {}

  Type type() const noexcept { return static_cast<Type>(v_.index()); }
  bool is_null() const noexcept { return type() == Type::Null; }
  bool is_bool() const noexcept { return type() == Type::Bool; }
  bool is_number() const noexcept { return type() == Type::UInt || type() == Type::Int || type() == Type::Float; }
  bool is_u64() const noexcept { return type() == Type::UInt; }
  bool is_i64() const noexcept { return type() == Type::Int; }
  bool is_float() const noexcept { return type() == Type::Float; }
  bool is_string() const noexcept { return type() == Type::String; }
  bool is_array() const noexcept { return type() == Type::Array; }
  bool is_object() const noexcept { return type() == Type::Object; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_f64() const { return std::get<Float>(v_).value; }
  // The literal a float was read from; empty for a float built in code.
  const std::string& float_literal() const { return std::get<Float>(v_).literal; }
  // The exact integer of an unsigned integer, or of a float read from a plain integer
  // literal wider than 64 bits; nothing otherwise or when it exceeds 128 bits.
  std::optional<u128> exact_u128() const;
  std::optional<i128> exact_i128() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const json::Array& as_array() const { return std::get<json::Array>(v_); }
  json::Array& as_array() { return std::get<json::Array>(v_); }
  const json::Object& as_object() const { return std::get<json::Object>(v_); }
  json::Object& as_object() { return std::get<json::Object>(v_); }

  // A member of an object; nullptr for a missing member or a value that is not an object.
  const Value* find(std::string_view key) const { return is_object() ? as_object().find(key) : nullptr; }

  // What refusals call this value ("null", "integer `5`", "map", ...).
  Found found() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, Float, std::string, json::Array, json::Object> v_;
};

// Reads one whole document: the value, then only blanks.
Result<Value> parse(std::string_view text);
// Reads one value at the reader's position (no check of what follows).
bool parse_value(Reader& r, Value& out);

// Compact text; objects in their stored order or sorted by member-name bytes.
void write(Writer& w, const Value& v);
std::string to_string(const Value& v, Order order = Order::Declared);

inline std::size_t Object::size() const noexcept { return members_.size(); }
inline bool Object::empty() const noexcept { return members_.empty(); }
inline std::vector<Member>::const_iterator Object::begin() const { return members_.begin(); }
inline std::vector<Member>::const_iterator Object::end() const { return members_.end(); }
inline std::vector<Member>::iterator Object::begin() { return members_.begin(); }
inline std::vector<Member>::iterator Object::end() { return members_.end(); }

}  // namespace tesmir::json

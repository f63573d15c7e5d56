#pragma once
// The one compact JSON writer: no whitespace anywhere, strings escaped the one way every
// stored record and the canonical manifest bytes need (quote, backslash, \b \t \n \f \r,
// other control characters as \u00xx in lower case; '/', DEL and every non-ASCII
// character written as their UTF-8 bytes), integers in plain decimal up to 128 bits,
// floats in their shortest round-trip form.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/int128.hpp"

namespace tesmir::json {

// Member order of objects: as declared (records) or as stored (built values), or sorted by
// the UTF-8 bytes of the member names; ValuesSorted keeps records as declared and sorts
// the objects of generic values (what RPC answers need).
enum class Order : std::uint8_t { Declared, Sorted, ValuesSorted };

class Writer {
 public:
  explicit Writer(std::string& out, Order order = Order::Declared) : out_(out), order_(order) {}
  // A writer that refuses to let the buffer grow past `limit` bytes: the first write that
  // would cross it is dropped and every later one too (overflowed() tells).
  Writer(std::string& out, Order order, std::size_t limit) : out_(out), order_(order), limit_(limit) {}

  Order order() const noexcept { return order_; }
  std::string& buffer() noexcept { return out_; }
  std::size_t limit() const noexcept { return limit_; }
  bool overflowed() const noexcept { return overflow_; }
  void mark_overflow() noexcept { overflow_ = true; }

  void null() { put("null", 4); }
  void boolean(bool v) {
    if (v) put("true", 4);
    else put("false", 5);
  }
  void u64(std::uint64_t v) {
    char buf[20];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    put(buf, static_cast<std::size_t>(r.ptr - buf));
  }
  void i64(std::int64_t v) {
    char buf[20];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    put(buf, static_cast<std::size_t>(r.ptr - buf));
  }
  void u128(tesmir::u128 v);
  void i128(tesmir::i128 v);
  // An unsigned integer in quotes (amounts carried as text): the bytes of ch('"'), u64/u128,
  // ch('"').
  void quoted_u64(std::uint64_t v) {
    char buf[22];
    buf[0] = '"';
    char* e = std::to_chars(buf + 1, buf + 21, v).ptr;
    *e++ = '"';
    put_quoted(buf, static_cast<std::size_t>(e - buf));
  }
  void quoted_u128(tesmir::u128 v);
  // Non-finite values are written as null.
  void f64(double v);
  void string(std::string_view s);
  // Text known to hold no byte the escapes change (no control character, quote or backslash:
  // names fixed in the program, Base58 and hexadecimal digits): the bytes string(s) writes,
  // without looking at each one.
  void plain_string(std::string_view s) {
    if (fits(s.size() + 2)) {
      out_.push_back('"');
      out_.append(s.data(), s.size());
      out_.push_back('"');
      return;
    }
    ch('"');
    put(s.data(), s.size());
    ch('"');
  }
  // The lower-case hexadecimal digits of `bytes`, quoted: the bytes string(hex text) writes,
  // made straight into the buffer.
  void hex_string(const std::uint8_t* bytes, std::size_t n);
  // A member name and its colon; names are written with the string escapes.
  void key(std::string_view name) {
    string(name);
    ch(':');
  }
  // A member name known to need no escape (see plain_string) and its colon.
  void plain_key(std::string_view name) {
    if (fits(name.size() + 3)) {
      out_.push_back('"');
      out_.append(name.data(), name.size());
      out_.append("\":", 2);
      return;
    }
    plain_string(name);
    ch(':');
  }
  // The same from the name's whole text, quotes and colon included ("name":).
  void quoted_key(std::string_view text) {
    if (fits(text.size())) {
      out_.append(text.data(), text.size());
      return;
    }
    plain_key(text.substr(1, text.size() - 3));
  }
  void raw(std::string_view s) { put(s.data(), s.size()); }
  void ch(char c) {
    if (room(1)) out_.push_back(c);
  }

 private:
  // Whether `n` more bytes fit whole. A write made of several pieces appends them at once only
  // then; otherwise it writes them piece by piece, so that a limit cutting it keeps and drops
  // exactly the pieces it always did.
  bool fits(std::size_t n) const noexcept { return !overflow_ && out_.size() + n <= limit_; }
  // `n` bytes that are a quote, digits and a quote.
  void put_quoted(const char* p, std::size_t n) {
    if (fits(n)) {
      out_.append(p, n);
      return;
    }
    ch('"');
    put(p + 1, n - 2);
    ch('"');
  }
  bool room(std::size_t n) {
    if (overflow_) return false;
    if (out_.size() + n > limit_) {
      overflow_ = true;
      return false;
    }
    return true;
  }
  void put(const char* p, std::size_t n) {
    if (room(n)) out_.append(p, n);
  }

  std::string& out_;
  Order order_;
  std::size_t limit_ = static_cast<std::size_t>(-1);
  bool overflow_ = false;
};

}  // namespace tesmir::json

/*
 * Reads single JSON values either from a Reader placed in JSON text or from an already parsed
 * Value, and builds the wording of the errors both report. The read_ functions skip whitespace and
 * look at the next character before consuming anything; on failure they record an error in the
 * Reader and return false. The value_ functions report through a ValueContext instead. Callers
 * must check the result before using an output argument. write_byte_array is the one writer here
 * and fills the Writer's buffer directly.
 */
#include "core/json/codec.hpp"

#include <fmt/format.h>

#include <cstring>

namespace tesmir::json {

// One name stands alone, two are joined by "or", and three give "one of `a`, `b`, `c`". No names
// give an empty text, so the callers here test for that first and use a different sentence.
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return {};
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

// Only records the error; read_variant_name calls fix_position itself afterwards.
void fail_unknown_variant(Reader& r, std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) r.custom(fmt::format("unknown variant `{}`, there are no variants", name));
  else r.custom(fmt::format("unknown variant `{}`, expected {}", name, one_of(names)));
}

std::string unknown_field_text(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown field `{}`, there are no fields", name);
  return fmt::format("unknown field `{}`, expected {}", name, one_of(names));
}

std::string missing_field_text(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field_text(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

// With an enum name, a record name and a count of 1 the text is "struct variant E::V with 1
// element"; any other count, zero included, takes the plural.
std::string record_text(std::string_view enum_name, std::string_view name, std::size_t count, bool with_count) {
  std::string out = enum_name.empty() ? fmt::format("struct {}", name) : fmt::format("struct variant {}::{}", enum_name, name);
  if (with_count) out += fmt::format(" with {} element{}", count, count == 1 ? "" : "s");
  return out;
}

namespace {
struct ByteText {
  char text[4];  // digits then ','
  std::uint8_t len;
};
// Built at compile time and indexed by the byte itself: 7 is stored as "7," with len 2, and 255 as
// "255," with len 4. The unused tail of a short entry stays zero.
constexpr std::array<ByteText, 256> kByteText = [] {
  std::array<ByteText, 256> t{};
  for (int b = 0; b < 256; ++b) {
    ByteText& e = t[static_cast<std::size_t>(b)];
    int n = 0;
    if (b >= 100) e.text[n++] = static_cast<char>('0' + b / 100);
    if (b >= 10) e.text[n++] = static_cast<char>('0' + (b / 10) % 10);
    e.text[n++] = static_cast<char>('0' + b % 10);
    e.text[n++] = ',';
    e.len = static_cast<std::uint8_t>(n);
  }
  return t;
}();
}  // namespace

void write_byte_array(Writer& w, const std::uint8_t* p, std::size_t n) {
  std::string& out = w.buffer();
  const std::size_t at = out.size();
  // At most four bytes per element ("255,") plus the brackets; trimmed afterwards.
  out.resize(at + 2 + 4 * n);
  char* q = out.data() + at;
  *q++ = '[';
  for (std::size_t i = 0; i < n; ++i) {
    const ByteText& e = kByteText[p[i]];
    // Copies all four bytes whatever the length, then advances by len only, so the next entry or
    // the closing bracket overwrites the excess. The four bytes reserved per element keep even the
    // last copy inside the buffer.
    std::memcpy(q, e.text, 4);
    q += e.len;
  }
  // For the bytes 7 and 255 the buffer holds "[7,255," here, and stepping back lets the bracket
  // replace the comma. With no elements the step would destroy the opening bracket instead of
  // giving "[]".
  if (n) --q;  // the last comma
  *q++ = ']';
  out.resize(static_cast<std::size_t>(q - out.data()));
}

std::string array_of_length(std::size_t n) { return n == 0 ? "an empty array" : fmt::format("an array of length {}", n); }

std::string tuple_of_size(std::size_t n) { return fmt::format("a tuple of size {}", n); }

bool read_bool(Reader& r, bool& v) {
  // The first letter picks the literal and is consumed before the rest is matched; v is set only
  // after the whole word has matched.
  const int c = r.parse_whitespace();
  switch (c) {
    case Reader::kEof: r.peek_error(Code::EofWhileParsingValue); return false;
    case 't':
      r.eat();
      if (!r.parse_ident("rue")) return false;
      v = true;
      return true;
    case 'f':
      r.eat();
      if (!r.parse_ident("alse")) return false;
      v = false;
      return true;
    default: r.peek_invalid_type("a boolean"); return false;
  }
}

namespace {
// Past the opening quote of a string; anything else is refused as not `expected`.
bool open_string(Reader& r, std::string_view expected) {
  const int c = r.parse_whitespace();
  if (c == Reader::kEof) {
    r.peek_error(Code::EofWhileParsingValue);
    return false;
  }
  if (c != '"') {
    r.peek_invalid_type(expected);
    return false;
  }
  r.eat();
  return true;
}
}  // namespace

bool read_string(Reader& r, std::string& v) {
  if (!open_string(r, "a string")) return false;
  // Cleared only once the quote is found: a value of another type leaves v as it was, while a
  // failure inside the string has already lost the old content.
  v.clear();
  return r.parse_str(v);
}

bool read_string_ref(Reader& r, std::string_view& v) { return open_string(r, "a string") && r.parse_str_ref(v); }

bool read_number(Reader& r, Number& n, std::string_view expected) {
  const int c = r.parse_whitespace();
  if (c == Reader::kEof) {
    r.peek_error(Code::EofWhileParsingValue);
    return false;
  }
  // The minus sign is consumed here, so parse_integer learns of it only through its first
  // argument, false for a negative number.
  if (c == '-') {
    r.eat();
    return r.parse_integer(false, n);
  }
  if (c >= '0' && c <= '9') return r.parse_integer(true, n);
  r.peek_invalid_type(expected);
  return false;
}

bool read_f64(Reader& r, double& v, std::string_view expected) {
  Number n;
  if (!read_number(r, n, expected)) return false;
  // Integers are accepted as well, but those beyond 2^53 may be rounded: 9007199254740993 becomes
  // 9007199254740992.
  switch (n.kind) {
    case Number::Kind::U64: v = static_cast<double>(n.u); break;
    case Number::Kind::I64: v = static_cast<double>(n.i); break;
    case Number::Kind::F64: v = n.f; break;
  }
  return true;
}

bool read_u128(Reader& r, u128& v) {
  const int c = r.parse_whitespace();
  // Any minus sign is refused as out of range before the digits are looked at, so even -0 fails.
  if (c == '-') {
    r.peek_error(Code::NumberOutOfRange);
    return false;
  }
  if (c == Reader::kEof) {
    r.peek_error(Code::EofWhileParsingValue);
    return false;
  }
  std::string_view digits;
  if (!r.scan_integer128(digits)) return false;
  auto parsed = parse_decimal_u128(digits);
  if (!parsed) {
    r.error(Code::NumberOutOfRange);
    return false;
  }
  v = *parsed;
  return true;
}

bool read_i128(Reader& r, i128& v) {
  const int c = r.parse_whitespace();
  bool neg = false;
  if (c == '-') {
    r.eat();
    neg = true;
  } else if (c == Reader::kEof) {
    r.peek_error(Code::EofWhileParsingValue);
    return false;
  }
  // The widening below needs this view to point into the input itself, directly behind the
  // consumed sign: for -5 it is "5" and grows by one character to "-5". Parsing sign and digits
  // together matters for -2^127, whose magnitude alone does not fit an i128.
  std::string_view digits;
  if (!r.scan_integer128(digits)) return false;
  // The sign sits right before the digits in the input.
  auto parsed = parse_decimal_i128(neg ? std::string_view(digits.data() - 1, digits.size() + 1) : digits);
  if (!parsed) {
    r.error(Code::NumberOutOfRange);
    return false;
  }
  v = *parsed;
  return true;
}

namespace {
// Reads a number written as a JSON string. The parser's own error text becomes the message, and v
// is untouched unless parsing succeeds.
template <class I, class Parse>
bool read_quoted(Reader& r, I& v, Parse parse) {
  std::string_view s;
  if (!read_string_ref(r, s)) return false;
  auto parsed = parse(s);
  if (!parsed) {
    r.custom(std::string(parsed.error()));
    r.fix_position();
    return false;
  }
  v = *parsed;
  return true;
}
}  // namespace

bool read_quoted_u128(Reader& r, u128& v) { return read_quoted(r, v, parse_decimal_u128); }
bool read_quoted_i128(Reader& r, i128& v) { return read_quoted(r, v, parse_decimal_i128); }

bool read_unit(Reader& r) {
  const int c = r.parse_whitespace();
  if (c == Reader::kEof) {
    r.peek_error(Code::EofWhileParsingValue);
    return false;
  }
  if (c == 'n') {
    r.eat();
    return r.parse_ident("ull");
  }
  r.peek_invalid_type("unit");
  return false;
}

// The index is the position in names, so the order of that list is part of the contract with the
// caller. Matching is exact, and index is set only on a match.
bool read_variant_name(Reader& r, std::span<const std::string_view> names, std::size_t& index) {
  std::string_view s;
  if (!open_string(r, "variant identifier") || !r.parse_str_ref(s)) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) {
      index = i;
      return true;
    }
  }
  fail_unknown_variant(r, s, names);
  r.fix_position();
  return false;
}

void ValueContext::invalid_type(const Found& found, std::string_view expected) {
  // Once the context has failed, later reports are dropped here before any text is formatted, so
  // the earlier error stands. The two methods below do the same.
  if (failed_) return;
  custom(fmt::format("invalid type: {}, expected {}", found.render(), expected));
}

void ValueContext::invalid_value(const Found& found, std::string_view expected) {
  if (failed_) return;
  custom(fmt::format("invalid value: {}, expected {}", found.render(), expected));
}

void ValueContext::invalid_length(std::size_t n, std::string_view expected) {
  if (failed_) return;
  custom(fmt::format("invalid length {}, expected {}", n, expected));
}

// Fills kind together with the one member it selects, as read_f64 expects; the other members are
// not set and must not be read.
bool value_number(ValueContext& cx, const Value& v, Number& n, std::string_view expected) {
  switch (v.type()) {
    case Value::Type::UInt: n.kind = Number::Kind::U64; n.u = v.as_u64(); return true;
    case Value::Type::Int: n.kind = Number::Kind::I64; n.i = v.as_i64(); return true;
    case Value::Type::Float: n.kind = Number::Kind::F64; n.f = v.as_f64(); return true;
    default: cx.invalid_type(v.found(), expected); return false;
  }
}

// Catches surplus elements only: 5 present and 3 read gives "invalid length 5, expected fewer
// elements in array". Too few elements pass here.
bool check_fully_read(ValueContext& cx, std::size_t len, std::size_t read) {
  if (len <= read) return true;
  cx.invalid_length(len, "fewer elements in array");
  return false;
}

// A bare string names a variant without content, and content becomes null; an object must have
// exactly one key, the name, and content then points to its value inside v. That pointer is usable
// only while v lives and is not changed.
bool value_variant(ValueContext& cx, const Value& v, std::span<const std::string_view> names, std::size_t& index,
                   const Value*& content) {
  std::string_view name;
  if (v.is_string()) {
    name = v.as_string();
    content = nullptr;
  } else if (v.is_object()) {
    const Object& o = v.as_object();
    if (o.size() != 1) {
      cx.invalid_value(Found::of(Found::Kind::Map), "map with a single key");
      return false;
    }
    name = o.begin()->first;
    content = &o.begin()->second;
  } else {
    cx.invalid_type(v.found(), "string or map");
    return false;
  }
  // By now content is already assigned, even if the name turns out to be unknown; index is written
  // only on a match.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      index = i;
      return true;
    }
  }
  if (names.empty()) cx.custom(fmt::format("unknown variant `{}`, there are no variants", name));
  else cx.custom(fmt::format("unknown variant `{}`, expected {}", name, one_of(names)));
  return false;
}

bool value_unit(ValueContext& cx, const Value& v) {
  if (v.is_null()) return true;
  cx.invalid_type(v.found(), "unit");
  return false;
}

}  // namespace tesmir::json

#pragma once
// The typed JSON mapping, driven by the same field lists as the binary codec
// (TESMIR_FIELDS, TESMIR_ENUM, std::variant of records). A record is an object whose
// members are its fields in declaration order (or sorted, when the writer is asked to), and
// is read from an object (members in any order, unknown members skipped, a repeated member
// refused, missing required members refused) or from an array of its fields in order.
//
// Shapes:
//   integers            JSON integers; u128/i128 as bare digits, read exactly
//   bool, std::string   true/false, strings
//   std::optional<T>    null or T (a missing object member is absent)
//   std::vector<T>      arrays (a byte string is an array of integers 0..255)
//   std::array<T, N>    arrays of exactly N elements
//   std::tuple, pair    arrays of their elements
//   std::map<string, V> objects
//   TESMIR_ENUM         the variant's name as a string, or {"Name":null}
//   std::variant<...>   {"Name":{...fields}} / {"Name":[...fields]}; an alternative without
//                       fields is "Name"; a TESMIR_TRANSPARENT alternative is {"Name":value}
//   TESMIR_TRANSPARENT  its one field alone
//   AccountId           Base58 text; TxId and TimeLockId: 64 lower-case hex characters
// A type with its own text form specialises tesmir::json::Codec<T> (read, from_value,
// write) in this header, before any use, so that every reading of it agrees.
//
// Per-record annotations (all optional, inside the struct next to TESMIR_FIELDS):
//   TESMIR_JSON_DEFAULTS(f1, f2)  members that take the record's own initial value when
//                                 missing from an object or past the end of an array
//   TESMIR_JSON_QUOTED(f1, f2)    integer (or optional integer) members written and read as
//                                 decimal strings ("123") instead of bare numbers
//   TESMIR_JSON_RENAMES("cxx=json, other=name")  member names that differ from the C++ name
//   TESMIR_JSON_DENY_UNKNOWN()    refuse unknown members ("unknown field `x`, expected ...")
//   TESMIR_JSON_OMIT_ABSENT(f1)   optional members left out of the written object when absent
//                                 (instead of written as null); read as absent when missing
//   static constexpr std::string_view tesmir_json_name = "Name";  the JSON name of a record
//                                 used as a variant alternative (default: its tesmir_name)
// The name of a std::variant in refusal texts ("struct variant LoanStatus::Defaulted")
// comes from TESMIR_VARIANT_NAME(LoanStatus) at the namespace of its alternatives.
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/int128.hpp"
#include "core/json/annotations.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir::json {

template <class T, class = void>
struct Codec;

// ---------------------------------------------------------------------------------------
// Compile-time helpers over the annotation texts

namespace detail {

constexpr bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}
// Whether a comma-separated list names `name`.
constexpr bool list_has(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (trim(list.substr(0, comma)) == name) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}
// The JSON name given to `cxx` in "a=b, c=d", or `cxx` itself.
constexpr std::string_view renamed(std::string_view renames, std::string_view cxx) {
  while (!renames.empty()) {
    const std::size_t comma = renames.find(',');
    const std::string_view pair = renames.substr(0, comma);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == cxx) return trim(pair.substr(eq + 1));
    if (comma == std::string_view::npos) break;
    renames.remove_prefix(comma + 1);
  }
  return cxx;
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept Integer = wire::WireInt<T>;

// Whether a comma-separated list names only members of `names` (a misspelt annotation
// must not silently annotate nothing).
template <std::size_t N>
constexpr bool list_within(std::string_view list, const std::array<std::string_view, N>& names) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view name = trim(list.substr(0, comma));
    bool found = name.empty();
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == name) found = true;
    if (!found) return false;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return true;
}
// The same for the C++ names of "a=b, c=d".
template <std::size_t N>
constexpr bool renames_within(std::string_view renames, const std::array<std::string_view, N>& names) {
  while (!renames.empty()) {
    const std::size_t comma = renames.find(',');
    const std::string_view pair = renames.substr(0, comma);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      if (!trim(pair).empty()) return false;
    } else if (!list_within(pair.substr(0, eq), names)) {
      return false;
    }
    if (comma == std::string_view::npos) break;
    renames.remove_prefix(comma + 1);
  }
  return true;
}

template <class... F>
constexpr auto optional_flags(wire::FieldTypes<F...>*) {
  return std::array<bool, sizeof...(F)>{is_optional<F>::value...};
}

// The addresses of a record's fields in declaration order, taken in one walk, so that a
// member found by name is reached through a table instead of a walk of its own.
template <class T>
auto field_addresses(T& v) {
  using P = std::conditional_t<std::is_const_v<T>, const void*, void*>;
  return v.tesmir_visit([](auto&... f) { return std::array<P, sizeof...(f)>{static_cast<P>(std::addressof(f))...}; });
}

}  // namespace detail

// What the typed mapping knows about one record.
template <wire::Record T>
struct RecordInfo {
  static constexpr std::size_t N = wire::field_count<T>();
  static constexpr auto cxx_names = wire::field_names<T>();

  static constexpr std::string_view name = [] {
    if constexpr (requires { T::tesmir_json_name; }) return std::string_view(T::tesmir_json_name);
    else return std::string_view(T::tesmir_name);
  }();
  static constexpr std::string_view renames = [] {
    if constexpr (requires { T::tesmir_renames; }) return std::string_view(T::tesmir_renames);
    else return std::string_view{};
  }();
  static constexpr std::string_view defaults_list = [] {
    if constexpr (requires { T::tesmir_json_defaults; }) return std::string_view(T::tesmir_json_defaults);
    else return std::string_view{};
  }();
  static constexpr std::string_view quoted_list = [] {
    if constexpr (requires { T::tesmir_json_quoted; }) return std::string_view(T::tesmir_json_quoted);
    else return std::string_view{};
  }();
  static constexpr bool deny_unknown = [] {
    if constexpr (requires { T::tesmir_json_deny_unknown; }) return bool(T::tesmir_json_deny_unknown);
    else return false;
  }();
  static constexpr std::string_view omit_absent_list = [] {
    if constexpr (requires { T::tesmir_json_omit_absent; }) return std::string_view(T::tesmir_json_omit_absent);
    else return std::string_view{};
  }();

  static constexpr std::array<std::string_view, N> names = [] {
    std::array<std::string_view, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = detail::renamed(renames, cxx_names[i]);
    return out;
  }();
  // Whether a name holds no byte the string escapes change: such a name is written whole,
  // with its quotes and colon, without a look at each byte.
  static constexpr std::array<bool, N> plain_names = [] {
    std::array<bool, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
      out[i] = true;
      for (const char c : names[i])
        if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') out[i] = false;
    }
    return out;
  }();
  // Each plain name with its quotes and colon, one after another ("a":"bb":...), and where
  // each begins: the text a member's name is written with in one piece.
  static constexpr std::size_t key_texts_size = [] {
    std::size_t n = 0;
    for (std::size_t i = 0; i < N; ++i) n += names[i].size() + 3;
    return n;
  }();
  static constexpr std::array<char, key_texts_size + 1> key_texts = [] {
    std::array<char, key_texts_size + 1> out{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < N; ++i) {
      out[at++] = '"';
      for (const char c : names[i]) out[at++] = c;
      out[at++] = '"';
      out[at++] = ':';
    }
    return out;
  }();
  static constexpr std::array<std::size_t, N + 1> key_text_starts = [] {
    std::array<std::size_t, N + 1> out{};
    for (std::size_t i = 0; i < N; ++i) out[i + 1] = out[i] + names[i].size() + 3;
    return out;
  }();
  static constexpr std::string_view key_text(std::size_t i) {
    return std::string_view(key_texts.data() + key_text_starts[i], key_text_starts[i + 1] - key_text_starts[i]);
  }
  static constexpr std::array<bool, N> defaulted = [] {
    std::array<bool, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = detail::list_has(defaults_list, cxx_names[i]);
    return out;
  }();
  static constexpr std::array<bool, N> quoted = [] {
    std::array<bool, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = detail::list_has(quoted_list, cxx_names[i]);
    return out;
  }();
  static constexpr std::array<bool, N> optional = detail::optional_flags(static_cast<wire::field_types_t<T>*>(nullptr));
  static constexpr std::array<bool, N> omit_absent = [] {
    std::array<bool, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = detail::list_has(omit_absent_list, cxx_names[i]);
    return out;
  }();
  static constexpr bool any_omit_absent = [] {
    for (std::size_t i = 0; i < N; ++i)
      if (omit_absent[i]) return true;
    return false;
  }();

  static_assert(wire::field_types_t<T>::size == N, "the field walk and the field names disagree");
  static_assert(detail::list_within(defaults_list, cxx_names), "TESMIR_JSON_DEFAULTS names a field the record does not have");
  static_assert(detail::list_within(quoted_list, cxx_names), "TESMIR_JSON_QUOTED names a field the record does not have");
  static_assert(detail::renames_within(renames, cxx_names), "TESMIR_JSON_RENAMES names a field the record does not have");
  static_assert(detail::list_within(omit_absent_list, cxx_names),
                "TESMIR_JSON_OMIT_ABSENT names a field the record does not have");
  static_assert([] {
    for (std::size_t i = 0; i < N; ++i)
      if (omit_absent[i] && !optional[i]) return false;
    return true;
  }(), "TESMIR_JSON_OMIT_ABSENT names a field that is not optional");
  // Field indices in the byte order of their names, for the sorted form.
  static constexpr std::array<std::size_t, N> sorted_order = [] {
    std::array<std::size_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = i;
    for (std::size_t i = 1; i < N; ++i)
      for (std::size_t j = i; j > 0 && names[out[j]] < names[out[j - 1]]; --j) std::swap(out[j], out[j - 1]);
    return out;
  }();

  static constexpr std::size_t find(std::string_view key, std::size_t hint) {
    // Records are usually written in declaration order: try the next field first.
    if (hint < N && names[hint] == key) return hint;
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == key) return i;
    return N;
  }
};

// ---------------------------------------------------------------------------------------
// Out-of-line pieces (codec.cpp): refusal texts built only when refusing.

std::string one_of(std::span<const std::string_view> names);
void fail_unknown_variant(Reader& r, std::string_view name, std::span<const std::string_view> names);
// The refusals of a record's members, the same for both readings (text and value).
std::string unknown_field_text(std::string_view name, std::span<const std::string_view> names);
std::string missing_field_text(std::string_view name);
std::string duplicate_field_text(std::string_view name);
// "struct Name" / "struct variant Enum::Name", with " with N element(s)" when counted.
std::string record_text(std::string_view enum_name, std::string_view name, std::size_t count, bool with_count);

// Reading from a generic value (a parsed document): refusals carry no position, since the
// value has none; numbers are what the value holds (64-bit integers or floats), so a u128
// read this way takes at most 64 bits; an array longer than its reading is refused with
// "invalid length {}, expected fewer elements in array".
class ValueContext {
 public:
  bool ok() const noexcept { return !failed_; }
  void custom(std::string message) {
    if (failed_) return;
    failed_ = true;
    err_.message = std::move(message);
  }
  void fail(Error e) {
    if (failed_) return;
    failed_ = true;
    err_ = std::move(e);
  }
  void invalid_type(const Found& found, std::string_view expected);
  void invalid_value(const Found& found, std::string_view expected);
  void invalid_length(std::size_t n, std::string_view expected);
  const Error& error() const noexcept { return err_; }

 private:
  Error err_;
  bool failed_ = false;
};

// The value's number, or an invalid-type refusal naming `expected`.
bool value_number(ValueContext& cx, const Value& v, Number& n, std::string_view expected);
// Refuses an array that had more elements than were read.
bool check_fully_read(ValueContext& cx, std::size_t len, std::size_t read);

// Shared scalar readings.
bool read_bool(Reader& r, bool& v);
// A string member, viewed (into the input, or the reader's scratch when it had escapes).
bool read_string_ref(Reader& r, std::string_view& v);
bool read_string(Reader& r, std::string& v);
bool read_f64(Reader& r, double& v, std::string_view expected);
bool read_u128(Reader& r, u128& v);
bool read_i128(Reader& r, i128& v);
bool read_quoted_u128(Reader& r, u128& v);
bool read_quoted_i128(Reader& r, i128& v);
// A number as any integer reading sees it; false with the error set.
bool read_number(Reader& r, Number& n, std::string_view expected);
// `null` as a unit ({"Active":null}); anything else is refused expecting "unit".
bool read_unit(Reader& r);

// ---------------------------------------------------------------------------------------
// Integers

template <detail::Integer I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, u128>) return "u128";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
  else return "i128";
}

// 0: converted; 1: out of range (invalid value); 2: wrong kind (invalid type).
template <detail::Integer I>
int convert_number(const Number& n, I& v) {
  if constexpr (std::is_same_v<I, u128> || std::is_same_v<I, i128>) {
    switch (n.kind) {
      case Number::Kind::U64: v = static_cast<I>(n.u); return 0;
      case Number::Kind::I64:
        if constexpr (std::is_same_v<I, i128>) {
          v = n.i;
          return 0;
        }
        return 1;
      case Number::Kind::F64: return 2;
    }
    return 2;
  } else {
    using L = std::numeric_limits<I>;
    switch (n.kind) {
      case Number::Kind::U64:
        if (n.u <= static_cast<std::uint64_t>(L::max())) {
          v = static_cast<I>(n.u);
          return 0;
        }
        return 1;
      case Number::Kind::I64:
        if constexpr (std::is_signed_v<I>) {
          if (n.i >= static_cast<std::int64_t>(L::min())) {
            v = static_cast<I>(n.i);
            return 0;
          }
        }
        return 1;
      case Number::Kind::F64: return 2;
    }
    return 2;
  }
}

template <detail::Integer I>
struct Codec<I> {
  static bool from_value(ValueContext& cx, const Value& v, I& out) {
    Number n;
    if (!value_number(cx, v, n, int_name<I>())) return false;
    const int c = convert_number(n, out);
    if (c == 1) cx.invalid_value(n.found(), int_name<I>());
    if (c == 2) cx.invalid_type(n.found(), int_name<I>());
    return c == 0;
  }
  static bool read(Reader& r, I& v) {
    if constexpr (std::is_same_v<I, u128>) {
      return read_u128(r, v);
    } else if constexpr (std::is_same_v<I, i128>) {
      return read_i128(r, v);
    } else {
      Number n;
      if (!read_number(r, n, int_name<I>())) return false;
      const int c = convert_number(n, v);
      if (c == 0) return true;
      if (c == 1) r.invalid_value(n.found(), int_name<I>());
      else r.invalid_type(n.found(), int_name<I>());
      r.fix_position();
      return false;
    }
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_same_v<I, u128>) w.u128(v);
    else if constexpr (std::is_same_v<I, i128>) w.i128(v);
    else if constexpr (std::is_signed_v<I>) w.i64(v);
    else w.u64(v);
  }
};

// An integer member carried as a decimal string.
template <class F>
struct QuotedCodec {
  static bool read(Reader& r, F& v) {
    if constexpr (detail::is_optional<F>::value) {
      if (r.parse_whitespace() == 'n') {
        r.eat();
        if (!r.parse_ident("ull")) return false;
        v.reset();
        return true;
      }
      return QuotedCodec<typename F::value_type>::read(r, v.emplace());
    } else if constexpr (std::is_signed_v<F> || std::is_same_v<F, i128>) {
      i128 x;
      if (!read_quoted_i128(r, x)) return false;
      if constexpr (!std::is_same_v<F, i128>) {
        if (x < std::numeric_limits<F>::min() || x > std::numeric_limits<F>::max()) {
          r.custom(std::string(x < 0 ? "number too small to fit in target type" : "number too large to fit in target type"));
          r.fix_position();
          return false;
        }
      }
      v = static_cast<F>(x);
      return true;
    } else {
      u128 x;
      if (!read_quoted_u128(r, x)) return false;
      if constexpr (!std::is_same_v<F, u128>) {
        if (x > std::numeric_limits<F>::max()) {
          r.custom("number too large to fit in target type");
          r.fix_position();
          return false;
        }
      }
      v = static_cast<F>(x);
      return true;
    }
  }
  static bool from_value(ValueContext& cx, const Value& v, F& out) {
    if constexpr (detail::is_optional<F>::value) {
      if (v.is_null()) {
        out.reset();
        return true;
      }
      return QuotedCodec<typename F::value_type>::from_value(cx, v, out.emplace());
    } else {
      if (!v.is_string()) {
        cx.invalid_type(v.found(), "a string");
        return false;
      }
      constexpr bool is_signed = std::is_signed_v<F> || std::is_same_v<F, i128>;
      auto parsed = [&] {
        if constexpr (is_signed) return parse_decimal_i128(v.as_string());
        else return parse_decimal_u128(v.as_string());
      }();
      if (!parsed) {
        cx.custom(std::string(parsed.error()));
        return false;
      }
      if constexpr (!std::is_same_v<F, u128> && !std::is_same_v<F, i128>) {
        if (*parsed > std::numeric_limits<F>::max() || (is_signed && *parsed < std::numeric_limits<F>::min())) {
          cx.custom(*parsed < 0 ? "number too small to fit in target type" : "number too large to fit in target type");
          return false;
        }
      }
      out = static_cast<F>(*parsed);
      return true;
    }
  }
  static void write(Writer& w, const F& v) {
    if constexpr (detail::is_optional<F>::value) {
      if (v) QuotedCodec<typename F::value_type>::write(w, *v);
      else w.null();
    } else if constexpr (std::is_same_v<F, u128>) {
      w.quoted_u128(v);
    } else if constexpr (std::is_unsigned_v<F> && !std::is_same_v<F, bool>) {
      w.quoted_u64(v);
    } else {
      w.ch('"');
      Codec<F>::write(w, v);
      w.ch('"');
    }
  }
};

// ---------------------------------------------------------------------------------------
// Scalars and containers

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& v) { return read_bool(r, v); }
  static bool from_value(ValueContext& cx, const Value& v, bool& out) {
    if (!v.is_bool()) {
      cx.invalid_type(v.found(), "a boolean");
      return false;
    }
    out = v.as_bool();
    return true;
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<double> {
  static bool read(Reader& r, double& v) { return read_f64(r, v, "f64"); }
  static bool from_value(ValueContext& cx, const Value& v, double& out) {
    Number n;
    if (!value_number(cx, v, n, "f64")) return false;
    out = n.kind == Number::Kind::U64 ? static_cast<double>(n.u) : n.kind == Number::Kind::I64 ? static_cast<double>(n.i) : n.f;
    return true;
  }
  static void write(Writer& w, double v) { w.f64(v); }
};

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& v) { return read_string(r, v); }
  static bool from_value(ValueContext& cx, const Value& v, std::string& out) {
    if (!v.is_string()) {
      cx.invalid_type(v.found(), "a string");
      return false;
    }
    out = v.as_string();
    return true;
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& v) {
    if (r.parse_whitespace() == 'n') {
      r.eat();
      if (!r.parse_ident("ull")) return false;
      v.reset();
      return true;
    }
    return Codec<T>::read(r, v.emplace());
  }
  static bool from_value(ValueContext& cx, const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return Codec<T>::from_value(cx, v, out.emplace());
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
};

// Reads one array (`open` '[') or object ('{'): anything else is refused as not `expected`;
// the opening bracket counts one nesting level, `contents()` reads up to the closing one
// (stopping at the first error it sets) and the closing bracket is read even after a
// failure, since what it consumes decides the position of the refusal.
template <class Contents>
bool read_enclosed(Reader& r, char open, std::string_view expected, Contents&& contents) {
  const int c = r.parse_whitespace();
  if (c == Reader::kEof) {
    r.peek_error(Code::EofWhileParsingValue);
    return false;
  }
  if (c != open) {
    r.peek_invalid_type(expected);
    return false;
  }
  if (!r.enter()) return false;
  r.eat();
  contents();
  r.leave();
  if (open == '[') r.end_seq();
  else r.end_map();
  if (!r.ok()) {
    r.fix_position();
    return false;
  }
  return true;
}

// Reads an array whose elements `elem(index)` reads; `elem` returns false to stop with the
// error set. `on_end(index)` decides whether an array ending at `index` is acceptable.
template <class Elem, class OnEnd>
bool read_array(Reader& r, std::string_view expected, std::size_t max, Elem&& elem, OnEnd&& on_end) {
  return read_enclosed(r, '[', expected, [&] {
    bool first = true;
    for (std::size_t i = 0; i < max; ++i) {
      const auto step = r.next_element(first);
      if (step == Reader::Step::Fail) return;
      if (step == Reader::Step::End) {
        if (!on_end(i)) return;
        // Remaining elements take their defaults; each one checks the end again.
        continue;
      }
      if (!elem(i)) return;
    }
  });
}

// Byte strings are arrays of small integers; written through a table of their texts.
void write_byte_array(Writer& w, const std::uint8_t* p, std::size_t n);

template <class T>
struct Codec<std::vector<T>> {
  static bool read(Reader& r, std::vector<T>& v) {
    v.clear();
    return read_enclosed(r, '[', "a sequence", [&] {
      bool first = true;
      while (r.next_element(first) == Reader::Step::Item)
        if (!Codec<T>::read(r, v.emplace_back())) return;
    });
  }
  static bool from_value(ValueContext& cx, const Value& v, std::vector<T>& out) {
    if (!v.is_array()) {
      cx.invalid_type(v.found(), "a sequence");
      return false;
    }
    out.clear();
    out.reserve(v.as_array().size());
    for (const auto& e : v.as_array())
      if (!Codec<T>::from_value(cx, e, out.emplace_back())) return false;
    return true;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      write_byte_array(w, v.data(), v.size());
      return;
    }
    w.ch('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) w.ch(',');
      Codec<T>::write(w, v[i]);
    }
    w.ch(']');
  }
};

std::string array_of_length(std::size_t n);
std::string tuple_of_size(std::size_t n);

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static bool read(Reader& r, std::array<T, N>& v) {
    static const std::string expected = array_of_length(N);
    return read_array(
        r, expected, N, [&](std::size_t i) { return Codec<T>::read(r, v[i]); },
        [&](std::size_t i) {
          r.invalid_length(i, expected);
          return false;
        });
  }
  static bool from_value(ValueContext& cx, const Value& v, std::array<T, N>& out) {
    static const std::string expected = array_of_length(N);
    if (!v.is_array()) {
      cx.invalid_type(v.found(), expected);
      return false;
    }
    const auto& a = v.as_array();
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= a.size()) {
        cx.invalid_length(i, expected);
        return false;
      }
      if (!Codec<T>::from_value(cx, a[i], out[i])) return false;
    }
    return check_fully_read(cx, a.size(), N);
  }
  static void write(Writer& w, const std::array<T, N>& v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      write_byte_array(w, v.data(), N);
      return;
    }
    w.ch('[');
    for (std::size_t i = 0; i < N; ++i) {
      if (i) w.ch(',');
      Codec<T>::write(w, v[i]);
    }
    w.ch(']');
  }
};

template <class... Ts>
struct Codec<std::tuple<Ts...>> {
  static constexpr std::size_t N = sizeof...(Ts);
  static bool read(Reader& r, std::tuple<Ts...>& v) {
    static const std::string expected = tuple_of_size(N);
    return read_array(
        r, expected, N, [&](std::size_t i) { return read_at(r, v, i, std::index_sequence_for<Ts...>{}); },
        [&](std::size_t i) {
          r.invalid_length(i, expected);
          return false;
        });
  }
  static bool from_value(ValueContext& cx, const Value& v, std::tuple<Ts...>& out) {
    static const std::string expected = tuple_of_size(N);
    if (!v.is_array()) {
      cx.invalid_type(v.found(), expected);
      return false;
    }
    const auto& a = v.as_array();
    bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return ([&] {
        if (I >= a.size()) {
          cx.invalid_length(I, expected);
          return false;
        }
        return Codec<std::remove_cvref_t<std::tuple_element_t<I, std::tuple<Ts...>>>>::from_value(cx, a[I], std::get<I>(out));
      }() && ...);
    }(std::index_sequence_for<Ts...>{});
    return ok && check_fully_read(cx, a.size(), N);
  }
  template <std::size_t... I>
  static bool read_at(Reader& r, std::tuple<Ts...>& v, std::size_t i, std::index_sequence<I...>) {
    bool ok = false;
    ((i == I ? (ok = Codec<std::remove_cvref_t<std::tuple_element_t<I, std::tuple<Ts...>>>>::read(r, std::get<I>(v)), 0) : 0), ...);
    return ok;
  }
  static void write(Writer& w, const std::tuple<Ts...>& v) {
    w.ch('[');
    std::size_t i = 0;
    std::apply(
        [&](const auto&... e) {
          ((i++ ? w.ch(',') : void(), Codec<std::remove_cvref_t<decltype(e)>>::write(w, e)), ...);
        },
        v);
    w.ch(']');
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static bool read(Reader& r, std::pair<A, B>& v) {
    static const std::string expected = tuple_of_size(2);
    return read_array(
        r, expected, 2, [&](std::size_t i) { return i == 0 ? Codec<A>::read(r, v.first) : Codec<B>::read(r, v.second); },
        [&](std::size_t i) {
          r.invalid_length(i, expected);
          return false;
        });
  }
  static bool from_value(ValueContext& cx, const Value& v, std::pair<A, B>& out) {
    static const std::string expected = tuple_of_size(2);
    if (!v.is_array()) {
      cx.invalid_type(v.found(), expected);
      return false;
    }
    const auto& a = v.as_array();
    if (a.empty()) {
      cx.invalid_length(0, expected);
      return false;
    }
    if (!Codec<A>::from_value(cx, a[0], out.first)) return false;
    if (a.size() < 2) {
      cx.invalid_length(1, expected);
      return false;
    }
    if (!Codec<B>::from_value(cx, a[1], out.second)) return false;
    return check_fully_read(cx, a.size(), 2);
  }
  static void write(Writer& w, const std::pair<A, B>& v) {
    w.ch('[');
    Codec<A>::write(w, v.first);
    w.ch(',');
    Codec<B>::write(w, v.second);
    w.ch(']');
  }
};

namespace detail {

// The maps' common object forms; the two kinds of map differ only in how a member name
// becomes a key. `read_key` reads the name from its opening quote, `key_of` converts a read
// member name, `write_key` writes the name. A repeated name keeps its last value.
template <class Map, class ReadKey>
bool read_map(Reader& r, Map& v, ReadKey read_key) {
  using K = typename Map::key_type;
  using V = typename Map::mapped_type;
  v.clear();
  return read_enclosed(r, '{', "a map", [&] {
    bool first = true;
    while (r.next_key(first) == Reader::Step::Item) {
      K key{};
      if (!read_key(r, key)) return;
      if (!r.parse_object_colon()) return;
      V value{};
      if (!Codec<V>::read(r, value)) return;
      v.insert_or_assign(std::move(key), std::move(value));
    }
  });
}

template <class Map, class KeyOf>
bool map_from_value(ValueContext& cx, const Value& v, Map& out, KeyOf key_of) {
  using K = typename Map::key_type;
  using V = typename Map::mapped_type;
  if (!v.is_object()) {
    cx.invalid_type(v.found(), "a map");
    return false;
  }
  out.clear();
  for (const auto& [name, e] : v.as_object()) {
    K key{};
    if (!key_of(cx, name, key)) return false;
    V value{};
    if (!Codec<V>::from_value(cx, e, value)) return false;
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return true;
}

template <class Map, class WriteKey>
void write_map(Writer& w, const Map& v, WriteKey write_key) {
  w.ch('{');
  bool first = true;
  for (const auto& [k, e] : v) {
    if (!first) w.ch(',');
    first = false;
    write_key(w, k);
    Codec<typename Map::mapped_type>::write(w, e);
  }
  w.ch('}');
}

}  // namespace detail

// Objects with free member names.
template <class V>
struct Codec<std::map<std::string, V>> {
  static bool read(Reader& r, std::map<std::string, V>& v) {
    return detail::read_map(r, v, [](Reader& kr, std::string& key) {
      kr.eat();
      return kr.parse_str(key);
    });
  }
  static bool from_value(ValueContext& cx, const Value& v, std::map<std::string, V>& out) {
    return detail::map_from_value(cx, v, out, [](ValueContext&, const std::string& name, std::string& key) {
      key = name;
      return true;
    });
  }
  static void write(Writer& w, const std::map<std::string, V>& v) {
    detail::write_map(w, v, [](Writer& kw, const std::string& k) { kw.key(k); });
  }
};

// Objects keyed by decimal integers ({"1":...,"2":...}); the member name holds the number.
template <detail::Integer K, class V>
struct Codec<std::map<K, V>> {
  static bool read_key(Reader& r, K& key) {
    // The opening quote is next.
    r.eat();
    const int c = r.peek();
    if (!((c >= '0' && c <= '9') || c == '-')) {
      r.error(Code::ExpectedNumericKey);
      return false;
    }
    if (!Codec<K>::read(r, key)) return false;
    if (r.peek() != '"') {
      r.peek_error(Code::ExpectedDoubleQuote);
      return false;
    }
    r.eat();
    return true;
  }
  // The name is read as a number of its own text; a refusal from inside it keeps that
  // text's line and column.
  static bool key_of(ValueContext& cx, const std::string& name, K& key) {
    Reader kr(name);
    const int c = kr.peek();
    if (!((c >= '0' && c <= '9') || c == '-')) {
      cx.custom(std::string(code_text(Code::ExpectedNumericKey)));
      return false;
    }
    if (!Codec<K>::read(kr, key)) {
      cx.fail(kr.take_error());
      return false;
    }
    if (kr.peek() != Reader::kEof) {
      cx.custom(std::string(code_text(Code::ExpectedNumericKey)));
      return false;
    }
    return true;
  }
  static bool read(Reader& r, std::map<K, V>& v) { return detail::read_map(r, v, read_key); }
  static bool from_value(ValueContext& cx, const Value& v, std::map<K, V>& out) {
    return detail::map_from_value(cx, v, out, key_of);
  }
  static void write(Writer& w, const std::map<K, V>& v) {
    detail::write_map(w, v, [](Writer& kw, const K& k) {
      kw.ch('"');
      Codec<K>::write(kw, k);
      kw.ch('"');
      kw.ch(':');
    });
  }
};

// Sets are arrays; repeated elements collapse.
template <class T>
struct Codec<std::set<T>> {
  static bool read(Reader& r, std::set<T>& v) {
    std::vector<T> items;
    if (!Codec<std::vector<T>>::read(r, items)) return false;
    v = std::set<T>(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    return true;
  }
  static bool from_value(ValueContext& cx, const Value& v, std::set<T>& out) {
    std::vector<T> items;
    if (!Codec<std::vector<T>>::from_value(cx, v, items)) return false;
    out = std::set<T>(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    return true;
  }
  static void write(Writer& w, const std::set<T>& v) {
    w.ch('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.ch(',');
      first = false;
      Codec<T>::write(w, e);
    }
    w.ch(']');
  }
};

// A member kept as the generic value it holds.
template <>
struct Codec<Value> {
  static bool read(Reader& r, Value& v) {
    if (!parse_value(r, v)) {
      r.fix_position();
      return false;
    }
    return true;
  }
  static bool from_value(ValueContext&, const Value& v, Value& out) {
    out = v;
    return true;
  }
  static void write(Writer& w, const Value& v) { json::write(w, v); }
};

// The single-member object of an enumeration read from a value: its one name and content,
// or a refusal. A bare string gives the name and no content.
bool value_variant(ValueContext& cx, const Value& v, std::span<const std::string_view> names, std::size_t& index,
                   const Value*& content);
bool value_unit(ValueContext& cx, const Value& v);

// ---------------------------------------------------------------------------------------
// Field-less enumerations and variants

// Reads a variant's name as a string; unknown names are refused listing `names`.
bool read_variant_name(Reader& r, std::span<const std::string_view> names, std::size_t& index);

template <wire::UnitEnum E>
struct Codec<E> {
  static constexpr auto names = wire::enum_names<E>();
  static bool read(Reader& r, E& v) {
    const int c = r.parse_whitespace();
    std::size_t idx = 0;
    if (c == '"') {
      if (!read_variant_name(r, names, idx)) return false;
      v = static_cast<E>(idx);
      return true;
    }
    if (c == '{') {
      if (!r.enter()) return false;
      r.eat();
      bool ok = read_variant_name(r, names, idx) && r.parse_object_colon() && read_unit(r);
      r.leave();
      if (!ok) return false;
      return close_single(r) && (v = static_cast<E>(idx), true);
    }
    r.peek_error(c == Reader::kEof ? Code::EofWhileParsingValue : Code::ExpectedSomeValue);
    return false;
  }
  static bool from_value(ValueContext& cx, const Value& v, E& out) {
    std::size_t idx = 0;
    const Value* content = nullptr;
    if (!value_variant(cx, v, names, idx, content)) return false;
    if (content && !value_unit(cx, *content)) return false;
    out = static_cast<E>(idx);
    return true;
  }
  static void write(Writer& w, E v) { w.string(wire::enum_name(v)); }

  // The '}' closing the single-member form.
  static bool close_single(Reader& r) {
    const int c = r.parse_whitespace();
    if (c == '}') {
      r.eat();
      return true;
    }
    r.error(c == Reader::kEof ? Code::EofWhileParsingObject : Code::ExpectedSomeValue);
    return false;
  }
};

template <class T>
struct RecordCodec;

namespace detail {
template <class V>
constexpr std::string_view variant_type_name() {
  if constexpr (requires(V* p) { tesmir_variant_type_name(p); }) return tesmir_variant_type_name(static_cast<V*>(nullptr));
  else return "variant";
}
enum class AltKind : std::uint8_t { Unit, Newtype, Struct };
template <class A>
constexpr AltKind alt_kind() {
  if constexpr (wire::is_transparent<A>()) return AltKind::Newtype;
  else if constexpr (wire::field_count<A>() == 0) return AltKind::Unit;
  else return AltKind::Struct;
}
}  // namespace detail

template <wire::Record... Ts>
struct Codec<std::variant<Ts...>> {
  using V = std::variant<Ts...>;
  static constexpr std::array<std::string_view, sizeof...(Ts)> names = {RecordInfo<Ts>::name...};
  static constexpr std::string_view type_name = detail::variant_type_name<V>();

  static bool read(Reader& r, V& v) {
    const int c = r.parse_whitespace();
    std::size_t idx = 0;
    if (c == '"') {
      if (!read_variant_name(r, names, idx)) return false;
      return read_alt_bare(r, v, idx, std::index_sequence_for<Ts...>{});
    }
    if (c == '{') {
      if (!r.enter()) return false;
      r.eat();
      bool ok = read_variant_name(r, names, idx) && r.parse_object_colon() &&
                read_alt_content(r, v, idx, std::index_sequence_for<Ts...>{});
      r.leave();
      if (!ok) return false;
      const int e = r.parse_whitespace();
      if (e == '}') {
        r.eat();
        return true;
      }
      r.error(e == Reader::kEof ? Code::EofWhileParsingObject : Code::ExpectedSomeValue);
      return false;
    }
    r.peek_error(c == Reader::kEof ? Code::EofWhileParsingValue : Code::ExpectedSomeValue);
    return false;
  }

  static bool from_value(ValueContext& cx, const Value& v, V& out) {
    std::size_t idx = 0;
    const Value* content = nullptr;
    if (!value_variant(cx, v, names, idx, content)) return false;
    bool ok = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((idx == I ? (ok = alt_from_value<I>(cx, content, out), 0) : 0), ...);
    }(std::index_sequence_for<Ts...>{});
    return ok;
  }
  template <std::size_t I>
  static bool alt_from_value(ValueContext& cx, const Value* content, V& out) {
    using A = std::variant_alternative_t<I, V>;
    constexpr auto kind = detail::alt_kind<A>();
    A& a = out.template emplace<I>();
    if constexpr (kind == detail::AltKind::Unit) {
      return !content || value_unit(cx, *content);
    } else {
      constexpr std::string_view what = kind == detail::AltKind::Newtype ? "newtype variant" : "struct variant";
      if (!content) {
        cx.invalid_type(Found::of(Found::Kind::UnitVariant), what);
        return false;
      }
      if constexpr (kind == detail::AltKind::Newtype) {
        return Codec<A>::from_value(cx, *content, a);
      } else {
        // From a parsed value a struct variant is an object only (its text reading also
        // takes the array form).
        if (!content->is_object()) {
          cx.invalid_type(content->found(), what);
          return false;
        }
        return RecordCodec<A>::from_value(cx, *content, a, type_name);
      }
    }
  }

  static void write(Writer& w, const V& v) {
    std::visit(
        [&](const auto& a) {
          using A = std::remove_cvref_t<decltype(a)>;
          constexpr auto kind = detail::alt_kind<A>();
          if constexpr (kind == detail::AltKind::Unit) {
            w.string(RecordInfo<A>::name);
          } else {
            w.ch('{');
            w.key(RecordInfo<A>::name);
            Codec<A>::write(w, a);
            w.ch('}');
          }
        },
        v);
  }

 private:
  template <std::size_t... I>
  static bool read_alt_bare(Reader& r, V& v, std::size_t idx, std::index_sequence<I...>) {
    bool ok = false;
    ((idx == I ? (ok = bare<I>(r, v), 0) : 0), ...);
    return ok;
  }
  template <std::size_t I>
  static bool bare(Reader& r, V& v) {
    using A = std::variant_alternative_t<I, V>;
    constexpr auto kind = detail::alt_kind<A>();
    if constexpr (kind == detail::AltKind::Unit) {
      v.template emplace<I>();
      return true;
    } else {
      r.invalid_type(Found::of(Found::Kind::UnitVariant), kind == detail::AltKind::Newtype ? "newtype variant" : "struct variant");
      return false;
    }
  }
  template <std::size_t... I>
  static bool read_alt_content(Reader& r, V& v, std::size_t idx, std::index_sequence<I...>) {
    bool ok = false;
    ((idx == I ? (ok = content<I>(r, v), 0) : 0), ...);
    return ok;
  }
  template <std::size_t I>
  static bool content(Reader& r, V& v) {
    using A = std::variant_alternative_t<I, V>;
    constexpr auto kind = detail::alt_kind<A>();
    A& a = v.template emplace<I>();
    if constexpr (kind == detail::AltKind::Unit) {
      return read_unit(r);
    } else if constexpr (kind == detail::AltKind::Newtype) {
      return Codec<A>::read(r, a);
    } else {
      return RecordCodec<A>::read(r, a, type_name);
    }
  }
};

// ---------------------------------------------------------------------------------------
// Records

template <class T>
struct RecordCodec {
  using Info = RecordInfo<T>;
  static constexpr std::size_t N = Info::N;
  // One function per field, reached by index through the field's address.
  using FieldFn = bool (*)(Reader&, void*);
  using ValueFieldFn = bool (*)(ValueContext&, const Value&, void*);
  using WriteFn = void (*)(Writer&, const void*);

  template <std::size_t I, class F>
  static bool read_field(Reader& r, void* p) {
    F& f = *static_cast<F*>(p);
    if constexpr (Info::quoted[I]) return QuotedCodec<F>::read(r, f);
    else return Codec<F>::read(r, f);
  }
  template <std::size_t I, class F>
  static bool field_from_value(ValueContext& cx, const Value& e, void* p) {
    F& f = *static_cast<F*>(p);
    if constexpr (Info::quoted[I]) return QuotedCodec<F>::from_value(cx, e, f);
    else return Codec<F>::from_value(cx, e, f);
  }
  template <std::size_t I, class F>
  static void write_field(Writer& w, const void* p) {
    const F& f = *static_cast<const F*>(p);
    if constexpr (Info::plain_names[I]) w.quoted_key(Info::key_text(I));
    else w.key(Info::names[I]);
    if constexpr (Info::quoted[I]) QuotedCodec<F>::write(w, f);
    else Codec<F>::write(w, f);
  }

  // Three tables, each instantiated only where its direction is used: a type with a text
  // form of its own may define only the directions it needs.
  template <class... F, std::size_t... I>
  static constexpr std::array<FieldFn, N> make_read_table(wire::FieldTypes<F...>*, std::index_sequence<I...>) {
    return {&read_field<I, F>...};
  }
  template <class... F, std::size_t... I>
  static constexpr std::array<ValueFieldFn, N> make_value_table(wire::FieldTypes<F...>*, std::index_sequence<I...>) {
    return {&field_from_value<I, F>...};
  }
  template <class... F, std::size_t... I>
  static constexpr std::array<WriteFn, N> make_write_table(wire::FieldTypes<F...>*, std::index_sequence<I...>) {
    return {&write_field<I, F>...};
  }
  // Whether an optional field is empty (false for every other field).
  using AbsentFn = bool (*)(const void*);
  template <class F>
  static bool field_absent(const void* p) {
    if constexpr (detail::is_optional<F>::value) return !static_cast<const F*>(p)->has_value();
    else return false;
  }
  template <class... F, std::size_t... I>
  static constexpr std::array<AbsentFn, N> make_absent_table(wire::FieldTypes<F...>*, std::index_sequence<I...>) {
    return {&field_absent<F>...};
  }
  static constexpr auto* kTypes = static_cast<wire::field_types_t<T>*>(nullptr);
  static constexpr std::array<FieldFn, N> read_table = make_read_table(kTypes, std::make_index_sequence<N>{});
  static constexpr std::array<ValueFieldFn, N> value_table = make_value_table(kTypes, std::make_index_sequence<N>{});
  static constexpr std::array<WriteFn, N> write_table = make_write_table(kTypes, std::make_index_sequence<N>{});

  // `enum_name` is empty for a record and the enumeration's name for a struct variant.
  // These are defined out of the class, so not inline: an explicit instantiation
  // declaration (TESMIR_JSON_EXTERN) then keeps them out of every file that merely uses them.
  static bool read(Reader& r, T& v, std::string_view enum_name = {});
  static bool from_value(ValueContext& cx, const Value& v, T& out, std::string_view enum_name = {});
  // The object and array forms of a parsed value on their own; `whole` refuses elements
  // beyond the last field, as from_value does.
  static bool from_object(ValueContext& cx, const Object& members, T& out);
  static bool from_elements(ValueContext& cx, const Array& elements, T& out, bool whole = true,
                            std::string_view enum_name = {});
  static void write(Writer& w, const T& v);

  // A record is read from JSON text or from a parsed value by the same rules, written once
  // in read_members and read_elements: an object's members by name in any order, unknown
  // ones skipped (or refused), a repeated one refused, the first missing required one in
  // declaration order refused; an array's elements by position, declared defaults taking
  // the place of missing trailing ones. A source says only how it steps through members and
  // elements, how it reads one into a field, and how it refuses.
  enum class Step : std::uint8_t { Item, End, Fail };
  struct TextSource;
  struct ValueSource;
  template <class Src>
  static bool read_members(Src& src, T& v);
  template <class Src>
  static bool read_elements(Src& src, T& v, std::string_view enum_name);
};

template <class T>
struct RecordCodec<T>::TextSource {
  Reader& r;
  bool first = true;
  Step next_member(std::string_view& key) {
    const auto step = r.next_key(first);
    if (step == Reader::Step::Fail) return Step::Fail;
    if (step == Reader::Step::End) return Step::End;
    r.eat();
    return r.parse_str_ref(key) ? Step::Item : Step::Fail;
  }
  bool read_member(std::size_t idx, void* field) { return r.parse_object_colon() && read_table[idx](r, field); }
  bool skip_member() { return r.parse_object_colon() && r.ignore_value(); }
  Step next_element() {
    const auto step = r.next_element(first);
    return step == Reader::Step::Item ? Step::Item : step == Reader::Step::End ? Step::End : Step::Fail;
  }
  bool read_element(std::size_t i, void* field) { return read_table[i](r, field); }
  // Elements after the last field are refused by the closing of the array.
  bool end_elements() { return true; }
  void refuse(std::string text) { r.custom(std::move(text)); }
  void refuse_length(std::size_t n, std::string_view expected) { r.invalid_length(n, expected); }
};

template <class T>
struct RecordCodec<T>::ValueSource {
  ValueContext& cx;
  const Value* at = nullptr;
  std::vector<Member>::const_iterator member{};
  std::vector<Member>::const_iterator members_end{};
  const Array* elements = nullptr;
  std::size_t next = 0;
  bool whole = true;
  Step next_member(std::string_view& key) {
    if (member == members_end) return Step::End;
    key = member->first;
    at = &member->second;
    ++member;
    return Step::Item;
  }
  bool read_member(std::size_t idx, void* field) { return value_table[idx](cx, *at, field); }
  bool skip_member() { return true; }
  Step next_element() {
    if (next >= elements->size()) return Step::End;
    at = &(*elements)[next++];
    return Step::Item;
  }
  bool read_element(std::size_t i, void* field) { return value_table[i](cx, *at, field); }
  bool end_elements() { return !whole || check_fully_read(cx, elements->size(), N); }
  void refuse(std::string text) { cx.custom(std::move(text)); }
  void refuse_length(std::size_t n, std::string_view expected) { cx.invalid_length(n, expected); }
};

template <class T>
template <class Src>
bool RecordCodec<T>::read_members(Src& src, T& v) {
  const auto fields = detail::field_addresses(v);
  std::array<bool, N> seen{};
  std::size_t hint = 0;
  for (;;) {
    std::string_view key;
    const Step step = src.next_member(key);
    if (step == Step::Fail) return false;
    if (step == Step::End) break;
    const std::size_t idx = Info::find(key, hint);
    if (idx < N) {
      if (seen[idx]) {
        src.refuse(duplicate_field_text(Info::names[idx]));
        return false;
      }
      if (!src.read_member(idx, fields[idx])) return false;
      seen[idx] = true;
      hint = idx + 1;
    } else {
      if constexpr (Info::deny_unknown) {
        src.refuse(unknown_field_text(key, Info::names));
        return false;
      }
      if (!src.skip_member()) return false;
    }
  }
  // Members not seen keep the record's initial values: absent options, declared
  // defaults. The first required one missing, in declaration order, is refused.
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i] && !Info::optional[i] && !Info::defaulted[i]) {
      src.refuse(missing_field_text(Info::names[i]));
      return false;
    }
  }
  return true;
}

template <class T>
template <class Src>
bool RecordCodec<T>::read_elements(Src& src, T& v, std::string_view enum_name) {
  const auto fields = detail::field_addresses(v);
  for (std::size_t i = 0; i < N; ++i) {
    const Step step = src.next_element();
    if (step == Step::Fail) return false;
    if (step == Step::End) {
      if (Info::defaulted[i]) continue;
      src.refuse_length(i, record_text(enum_name, Info::name, N, true));
      return false;
    }
    if (!src.read_element(i, fields[i])) return false;
  }
  return src.end_elements();
}

template <class T>
bool RecordCodec<T>::read(Reader& r, T& v, std::string_view enum_name) {
  const int c = r.parse_whitespace();
  if (c == Reader::kEof) {
    r.peek_error(Code::EofWhileParsingValue);
    return false;
  }
  if (c == '{') {
    if (!r.enter()) return false;
    r.eat();
    TextSource src{r};
    read_members(src, v);
    r.leave();
    r.end_map();
  } else if (c == '[') {
    if (!r.enter()) return false;
    r.eat();
    TextSource src{r};
    read_elements(src, v, enum_name);
    r.leave();
    r.end_seq();
  } else {
    r.peek_invalid_type(record_text(enum_name, Info::name, N, false));
    return false;
  }
  if (!r.ok()) {
    r.fix_position();
    return false;
  }
  return true;
}

template <class T>
bool RecordCodec<T>::from_object(ValueContext& cx, const Object& members, T& out) {
  ValueSource src{cx};
  src.member = members.begin();
  src.members_end = members.end();
  return read_members(src, out);
}

template <class T>
bool RecordCodec<T>::from_elements(ValueContext& cx, const Array& elements, T& out, bool whole,
                                   std::string_view enum_name) {
  ValueSource src{cx};
  src.elements = &elements;
  src.whole = whole;
  return read_elements(src, out, enum_name);
}

template <class T>
bool RecordCodec<T>::from_value(ValueContext& cx, const Value& v, T& out, std::string_view enum_name) {
  if (v.is_object()) return from_object(cx, v.as_object(), out);
  if (v.is_array()) return from_elements(cx, v.as_array(), out, true, enum_name);
  cx.invalid_type(v.found(), record_text(enum_name, Info::name, N, false));
  return false;
}

template <class T>
void RecordCodec<T>::write(Writer& w, const T& v) {
  w.ch('{');
  if constexpr (N > 0) {
    const auto fields = detail::field_addresses(v);
    const bool sorted = w.order() == Order::Sorted;
    if constexpr (Info::any_omit_absent) {
      static constexpr auto absent = make_absent_table(kTypes, std::make_index_sequence<N>{});
      bool first = true;
      for (std::size_t k = 0; k < N; ++k) {
        const std::size_t i = sorted ? Info::sorted_order[k] : k;
        if (Info::omit_absent[i] && absent[i](fields[i])) continue;
        if (!first) w.ch(',');
        first = false;
        write_table[i](w, fields[i]);
      }
    } else {
      for (std::size_t k = 0; k < N; ++k) {
        if (k) w.ch(',');
        const std::size_t i = sorted ? Info::sorted_order[k] : k;
        write_table[i](w, fields[i]);
      }
    }
  }
  w.ch('}');
}

}  // namespace tesmir::json

// A record's JSON codec compiled once, as TESMIR_WIRE_EXTERN / TESMIR_WIRE_INSTANTIATE do for
// the binary one (core/wire.hpp).
#define TESMIR_JSON_EXTERN(...)                    \
  namespace tesmir::json {                         \
  extern template struct RecordCodec<__VA_ARGS__>; \
  }
#define TESMIR_JSON_INSTANTIATE(...)               \
  namespace tesmir::json {                         \
  template struct RecordCodec<__VA_ARGS__>;        \
  }

namespace tesmir::json {

// A TESMIR_TRANSPARENT record's one field.
template <class T>
auto& only_field(T& v) {
  return v.tesmir_visit([](auto& f) -> auto& { return f; });
}

template <wire::Record T>
struct Codec<T> {
  static bool read(Reader& r, T& v) {
    if constexpr (wire::is_transparent<T>()) {
      auto& f = only_field(v);
      return Codec<std::remove_cvref_t<decltype(f)>>::read(r, f);
    } else {
      return RecordCodec<T>::read(r, v);
    }
  }
  static bool from_value(ValueContext& cx, const Value& v, T& out) {
    if constexpr (wire::is_transparent<T>()) {
      auto& f = only_field(out);
      return Codec<std::remove_cvref_t<decltype(f)>>::from_value(cx, v, f);
    } else {
      return RecordCodec<T>::from_value(cx, v, out);
    }
  }
  static void write(Writer& w, const T& v) {
    if constexpr (wire::is_transparent<T>()) {
      const auto& f = only_field(v);
      Codec<std::remove_cvref_t<decltype(f)>>::write(w, f);
    } else {
      RecordCodec<T>::write(w, v);
    }
  }
};

// ---------------------------------------------------------------------------------------
// Identifiers: account ids as Base58 text, transaction and record ids as 64 lower-case
// hexadecimal characters. A malformed text is refused with the decoder's own message, at
// the end of the string.

// `Id::from_text` / `to_text` are the id's own text forms (from_b58/to_b58, from_hex/to_hex).
template <class Id, auto FromText, auto ToText>
struct TextIdCodec {
  static bool read(Reader& r, Id& v) {
    std::string_view s;
    if (!read_string_ref(r, s)) return false;
    auto id = FromText(s);
    if (!id) {
      r.custom(id.error().message());
      r.fix_position();
      return false;
    }
    v = *id;
    return true;
  }
  static bool from_value(ValueContext& cx, const Value& v, Id& out) {
    if (!v.is_string()) {
      cx.invalid_type(v.found(), "a string");
      return false;
    }
    auto id = FromText(v.as_string());
    if (!id) {
      cx.custom(id.error().message());
      return false;
    }
    out = *id;
    return true;
  }
  // Base58 and hexadecimal digits need none of the escapes.
  static void write(Writer& w, const Id& v) { w.plain_string((v.*ToText)()); }
};

template <>
struct Codec<AccountId> : TextIdCodec<AccountId, &AccountId::from_b58, &AccountId::to_b58> {};
template <>
struct Codec<TxId> : TextIdCodec<TxId, &TxId::from_hex, &TxId::to_hex> {
  // The digits to_hex makes, written as they are made.
  static void write(Writer& w, const TxId& v) { w.hex_string(v.bytes.data(), v.bytes.size()); }
};
template <>
struct Codec<TimeLockId> {
  static bool read(Reader& r, TimeLockId& v) { return Codec<TxId>::read(r, v.id); }
  static bool from_value(ValueContext& cx, const Value& v, TimeLockId& out) { return Codec<TxId>::from_value(cx, v, out.id); }
  static void write(Writer& w, const TimeLockId& v) { Codec<TxId>::write(w, v.id); }
};

// ---------------------------------------------------------------------------------------
// Entry points

// Reads one T that must be the whole text (blanks around it allowed).
template <class T>
Result<T> decode(std::string_view text) {
  Reader r(text);
  T v{};
  if (!Codec<T>::read(r, v) || !r.end()) return std::unexpected(r.take_error());
  return v;
}
template <class T>
Result<T> decode(std::span<const std::uint8_t> bytes) {
  return decode<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Reads a T from a generic value (refusals without position).
template <class T>
Result<T> from_value(const Value& v) {
  ValueContext cx;
  T out{};
  if (!Codec<T>::from_value(cx, v, out)) return std::unexpected(cx.error());
  return out;
}

template <class T>
void encode_into(std::string& out, const T& v, Order order = Order::Declared) {
  Writer w(out, order);
  Codec<T>::write(w, v);
}
template <class T>
std::string encode(const T& v, Order order = Order::Declared) {
  std::string out;
  encode_into(out, v, order);
  return out;
}

}  // namespace tesmir::json

#include "core/json/reader.hpp"

#include <fmt/format.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>

#include "core/utf8.hpp"

namespace tesmir::json {

namespace {

struct CodeText {
  Code code;
  std::string_view text;
};
constexpr CodeText kCodeTexts[] = {
    {Code::EofWhileParsingList, "EOF while parsing a list"},
    {Code::EofWhileParsingObject, "EOF while parsing an object"},
    {Code::EofWhileParsingString, "EOF while parsing a string"},
    {Code::EofWhileParsingValue, "EOF while parsing a value"},
    {Code::ExpectedColon, "expected `:`"},
    {Code::ExpectedListCommaOrEnd, "expected `,` or `]`"},
    {Code::ExpectedObjectCommaOrEnd, "expected `,` or `}`"},
    {Code::ExpectedSomeIdent, "expected ident"},
    {Code::ExpectedSomeValue, "expected value"},
    {Code::InvalidEscape, "invalid escape"},
    {Code::InvalidNumber, "invalid number"},
    {Code::NumberOutOfRange, "number out of range"},
    {Code::InvalidUnicodeCodePoint, "invalid unicode code point"},
    {Code::ControlCharacterWhileParsingString, "control character (\\u0000-\\u001F) found while parsing a string"},
    {Code::KeyMustBeAString, "key must be a string"},
    {Code::LoneLeadingSurrogateInHexEscape, "lone leading surrogate in hex escape"},
    {Code::TrailingComma, "trailing comma"},
    {Code::TrailingCharacters, "trailing characters"},
    {Code::UnexpectedEndOfHexEscape, "unexpected end of hex escape"},
    {Code::RecursionLimitExceeded, "recursion limit exceeded"},
    {Code::ExpectedNumericKey, "invalid value: expected key to be a number in quotes"},
    {Code::ExpectedDoubleQuote, "expected `\"`"},
};

// Bytes that end a plain run inside a string: the quote, the backslash, control bytes.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// The first byte from `p` on that ends a plain run (or `end`). Text is read sixteen bytes at
// a time where the processor compares them at once (the stop byte's place is then known), else
// eight at a time while none of them is a stop byte; a word that holds one, and the last few
// bytes, are looked at byte by byte.
const char* plain_run_end(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote16 = _mm_set1_epi8('"');
  const __m128i backslash16 = _mm_set1_epi8('\\');
  const __m128i control16 = _mm_set1_epi8(0x1f);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A byte is a control byte when the larger of it and 0x1f is 0x1f.
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote16), _mm_cmpeq_epi8(v, backslash16)),
                                      _mm_cmpeq_epi8(_mm_max_epu8(v, control16), control16));
    if (const int mask = _mm_movemask_epi8(stop)) return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    // Some byte is below 0x20, or some byte is zero once the quote or the backslash is taken out.
    const std::uint64_t stop =
        ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
    if (stop & kHighs) break;
    p += 8;
  }
  while (p < end && !kStringStop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void push_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_utf8_text(const char* s, std::size_t n) {
  return utf8::is_valid({reinterpret_cast<const std::uint8_t*>(s), n});
}

// Powers of ten as exact-as-possible doubles, 1e0 to 1e308.
const std::array<double, 309>& pow10_table() {
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (int i = 0; i < 309; ++i) {
      char buf[16];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, i);
      (void)ec;
      std::string s = "1e";
      s.append(buf, end);
      t[static_cast<std::size_t>(i)] = std::strtod(s.c_str(), nullptr);
    }
    return t;
  }();
  return table;
}

constexpr bool overflow_u64(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t m = std::numeric_limits<std::uint64_t>::max();
  return a >= m / 10 && (a > m / 10 || b > m % 10);
}
constexpr bool overflow_i32(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t m = std::numeric_limits<std::int32_t>::max();
  return a >= m / 10 && (a > m / 10 || b > m % 10);
}
std::int64_t clamp_i32(std::int64_t v) {
  return std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
}

// Characters diagnostics show escaped: C0 and C1 controls, DEL, and the soft hyphen.
bool debug_escaped(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD; }

}  // namespace

std::string_view code_text(Code c) {
  for (const auto& e : kCodeTexts)
    if (e.code == c) return e.text;
  return "unknown error";
}

std::string Error::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string format_double(double v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int e10 = 0;
  std::string_view es = sci.substr(epos + 1);
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), e10);
  const int length = static_cast<int>(digits.size());
  const int kk = e10 + 1;  // 10^(kk-1) <= v < 10^kk
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out.push_back('e');
    out += std::to_string(kk - 1);
  } else {
    out.push_back(digits[0]);
    out.push_back('.');
    out += digits.substr(1);
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    std::size_t len = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (len > 1) {
      if (i + len > s.size()) len = 1;
      cp = c & (0x7Fu >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    }
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\0': out += "\\0"; break;
      default:
        if (debug_escaped(cp)) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string Found::render() const {
  switch (kind) {
    case Kind::Bool: return b ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return fmt::format("integer `{}`", u);
    case Kind::Signed: return fmt::format("integer `{}`", i);
    case Kind::Float: return fmt::format("floating point `{}`", format_double(f));
    case Kind::Str: return "string " + debug_quote(s);
    case Kind::Null: return "null";
    case Kind::Seq: return "sequence";
    case Kind::Map: return "map";
    case Kind::UnitVariant: return "unit variant";
    case Kind::NewtypeVariant: return "newtype variant";
    case Kind::StructVariant: return "struct variant";
  }
  return "value";
}

Found Number::found() const {
  switch (kind) {
    case Kind::U64: return Found::unsigned_int(u);
    case Kind::I64: return Found::signed_int(i);
    case Kind::F64: return Found::floating(f);
  }
  return Found{};
}

// ---------------------------------------------------------------------------------------
// Errors

void Reader::fail_at(std::size_t index, std::string_view message) {
  if (failed_) return;
  failed_ = true;
  positioned_ = true;
  err_index_ = index;
  err_msg_.assign(message);
}

void Reader::error(Code c) { fail_at(index(), code_text(c)); }

void Reader::peek_error(Code c) {
  const std::size_t n = static_cast<std::size_t>(end_ - begin_);
  fail_at(std::min(index() + 1, n), code_text(c));
}

void Reader::custom(std::string message) {
  if (failed_) return;
  failed_ = true;
  positioned_ = false;
  err_msg_ = std::move(message);
}

void Reader::fix_position() {
  if (failed_ && !positioned_) {
    positioned_ = true;
    err_index_ = index();
  }
}

void Reader::invalid_type(const Found& found, std::string_view expected) {
  if (failed_) return;
  custom(fmt::format("invalid type: {}, expected {}", found.render(), expected));
}

void Reader::invalid_value(const Found& found, std::string_view expected) {
  if (failed_) return;
  custom(fmt::format("invalid value: {}, expected {}", found.render(), expected));
}

void Reader::invalid_length(std::size_t n, std::string_view expected) {
  if (failed_) return;
  custom(fmt::format("invalid length {}, expected {}", n, expected));
}

void Reader::peek_invalid_type(std::string_view expected) {
  const int c = peek();
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return;
      invalid_type(Found::of(Found::Kind::Null), expected);
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return;
      invalid_type(Found::boolean(true), expected);
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return;
      invalid_type(Found::boolean(false), expected);
      break;
    case '-': {
      eat();
      Number n;
      if (!parse_integer(false, n)) return;
      invalid_type(n.found(), expected);
      break;
    }
    case '"': {
      eat();
      std::string_view s;
      if (!parse_str_ref(s)) return;
      invalid_type(Found::str(s), expected);
      break;
    }
    case '[': invalid_type(Found::of(Found::Kind::Seq), expected); break;
    case '{': invalid_type(Found::of(Found::Kind::Map), expected); break;
    default:
      if (is_digit(c)) {
        Number n;
        if (!parse_integer(true, n)) return;
        invalid_type(n.found(), expected);
      } else {
        peek_error(Code::ExpectedSomeValue);
        return;
      }
  }
  fix_position();
}

Error Reader::take_error() const {
  Error e;
  e.message = err_msg_;
  if (positioned_) {
    const std::string_view all(begin_, static_cast<std::size_t>(end_ - begin_));
    const std::string_view before = all.substr(0, err_index_);
    const std::size_t nl = before.rfind('\n');
    const std::size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
    e.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start_of_line), '\n'));
    e.column = err_index_ - start_of_line;
  }
  return e;
}

// ---------------------------------------------------------------------------------------
// Literals and numbers

bool Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    const int c = next_char();
    if (c == kEof) {
      error(Code::EofWhileParsingValue);
      return false;
    }
    if (c != static_cast<unsigned char>(expected)) {
      error(Code::ExpectedSomeIdent);
      return false;
    }
  }
  return true;
}

bool Reader::parse_integer(bool positive, Number& out) {
  const int next = next_char();
  if (next == kEof) {
    error(Code::EofWhileParsingValue);
    return false;
  }
  if (next == '0') {
    // Only one leading zero.
    if (is_digit(peek())) {
      peek_error(Code::InvalidNumber);
      return false;
    }
    return parse_number(positive, 0, out);
  }
  if (next >= '1' && next <= '9') {
    std::uint64_t sig = static_cast<std::uint64_t>(next - '0');
    for (;;) {
      const int c = peek();
      if (!is_digit(c)) return parse_number(positive, sig, out);
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Past 64 bits the number becomes a float.
      if (overflow_u64(sig, d)) return parse_long_integer(positive, sig, out);
      eat();
      sig = sig * 10 + d;
    }
  }
  error(Code::InvalidNumber);
  return false;
}

bool Reader::parse_number(bool positive, std::uint64_t significand, Number& out) {
  const int c = peek();
  if (c == '.') return parse_decimal(positive, significand, 0, out);
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, 0, out);
  if (positive) {
    out.kind = Number::Kind::U64;
    out.u = significand;
    return true;
  }
  const auto neg = static_cast<std::int64_t>(std::uint64_t{0} - significand);
  // Below the signed range, and "-0", are floats.
  if (neg >= 0) {
    out.kind = Number::Kind::F64;
    out.f = -static_cast<double>(significand);
  } else {
    out.kind = Number::Kind::I64;
    out.i = neg;
  }
  return true;
}

bool Reader::parse_long_integer(bool positive, std::uint64_t significand, Number& out) {
  std::int64_t exponent = 0;
  for (;;) {
    const int c = peek();
    if (is_digit(c)) {
      eat();
      ++exponent;
    } else if (c == '.') {
      return parse_decimal(positive, significand, clamp_i32(exponent), out);
    } else if (c == 'e' || c == 'E') {
      return parse_exponent(positive, significand, clamp_i32(exponent), out);
    } else {
      return f64_from_parts(positive, significand, clamp_i32(exponent), out);
    }
  }
}

bool Reader::parse_decimal(bool positive, std::uint64_t significand, std::int64_t exponent_before, Number& out) {
  eat();  // '.'
  std::int64_t exponent_after = 0;
  for (;;) {
    const int c = peek();
    if (!is_digit(c)) break;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (overflow_u64(significand, d)) return parse_decimal_overflow(positive, significand, clamp_i32(exponent_before + exponent_after), out);
    eat();
    significand = significand * 10 + d;
    --exponent_after;
  }
  // At least one digit after the point.
  if (exponent_after == 0) {
    peek_error(peek() == kEof ? Code::EofWhileParsingValue : Code::InvalidNumber);
    return false;
  }
  const int c = peek();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, clamp_i32(exponent_before + exponent_after), out);
  return f64_from_parts(positive, significand, clamp_i32(exponent_before + exponent_after), out);
}

bool Reader::parse_decimal_overflow(bool positive, std::uint64_t significand, std::int64_t exponent, Number& out) {
  // Digits past 64 bits of precision are dropped.
  while (is_digit(peek())) eat();
  const int c = peek();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent, out);
  return f64_from_parts(positive, significand, exponent, out);
}

bool Reader::parse_exponent(bool positive, std::uint64_t significand, std::int64_t starting_exp, Number& out) {
  eat();  // 'e' or 'E'
  bool positive_exp = true;
  const int sign = peek();
  if (sign == '+') {
    eat();
  } else if (sign == '-') {
    eat();
    positive_exp = false;
  }
  const int next = next_char();
  if (next == kEof) {
    error(Code::EofWhileParsingValue);
    return false;
  }
  if (!is_digit(next)) {
    error(Code::InvalidNumber);
    return false;
  }
  std::int64_t exp = next - '0';
  for (;;) {
    const int c = peek();
    if (!is_digit(c)) break;
    eat();
    const std::int64_t d = c - '0';
    if (overflow_i32(exp, d)) return parse_exponent_overflow(positive, significand == 0, positive_exp, out);
    exp = exp * 10 + d;
  }
  const std::int64_t final_exp = clamp_i32(positive_exp ? starting_exp + exp : starting_exp - exp);
  return f64_from_parts(positive, significand, final_exp, out);
}

bool Reader::parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp, Number& out) {
  // A huge exponent is refused rather than read as infinity.
  if (!zero_significand && positive_exp) {
    error(Code::NumberOutOfRange);
    return false;
  }
  while (is_digit(peek())) eat();
  out.kind = Number::Kind::F64;
  out.f = positive ? 0.0 : -0.0;
  return true;
}

bool Reader::f64_from_parts(bool positive, std::uint64_t significand, std::int64_t exponent, Number& out) {
  const auto& pow10 = pow10_table();
  double f = static_cast<double>(significand);
  for (;;) {
    const std::uint64_t mag = exponent < 0 ? static_cast<std::uint64_t>(-exponent) : static_cast<std::uint64_t>(exponent);
    if (mag < pow10.size()) {
      if (exponent >= 0) {
        f *= pow10[mag];
        if (std::isinf(f)) {
          error(Code::NumberOutOfRange);
          return false;
        }
      } else {
        f /= pow10[mag];
      }
      break;
    }
    if (f == 0.0) break;
    if (exponent >= 0) {
      error(Code::NumberOutOfRange);
      return false;
    }
    f /= 1e308;
    exponent += 308;
  }
  out.kind = Number::Kind::F64;
  out.f = positive ? f : -f;
  return true;
}

bool Reader::scan_integer128(std::string_view& digits) {
  const char* start = p_;
  const int c = next_char();
  if (c == '0') {
    if (is_digit(peek())) {
      peek_error(Code::InvalidNumber);
      return false;
    }
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) eat();
  } else {
    error(Code::InvalidNumber);
    return false;
  }
  digits = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return true;
}

// ---------------------------------------------------------------------------------------
// Strings

bool Reader::decode_hex_escape(std::uint16_t& out) {
  if (end_ - p_ < 4) {
    p_ = end_;
    error(Code::EofWhileParsingString);
    return false;
  }
  const auto* q = reinterpret_cast<const unsigned char*>(p_);
  p_ += 4;
  int v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_val(q[k]);
    if (h < 0) {
      error(Code::InvalidEscape);
      return false;
    }
    v = (v << 4) | h;
  }
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool Reader::parse_unicode_escape(std::string& out) {
  std::uint16_t n;
  if (!decode_hex_escape(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) {
    error(Code::LoneLeadingSurrogateInHexEscape);
    return false;
  }
  for (;;) {
    if (n < 0xD800 || n > 0xDBFF) {
      push_utf8(n, out);
      return true;
    }
    // A leading surrogate must be followed by an escaped trailing one.
    const std::uint16_t n1 = n;
    for (const char want : {'\\', 'u'}) {
      const int c = next_char();
      if (c == kEof) {
        error(Code::EofWhileParsingString);
        return false;
      }
      if (c != want) {
        error(Code::UnexpectedEndOfHexEscape);
        return false;
      }
    }
    std::uint16_t n2;
    if (!decode_hex_escape(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) {
      error(Code::LoneLeadingSurrogateInHexEscape);
      return false;
    }
    const std::uint32_t cp = ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | static_cast<std::uint32_t>(n2 - 0xDC00)) + 0x10000;
    push_utf8(cp, out);
    return true;
  }
}

bool Reader::parse_escape(std::string& out) {
  const int c = next_char();
  switch (c) {
    case kEof: error(Code::EofWhileParsingString); return false;
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': return parse_unicode_escape(out);
    default: error(Code::InvalidEscape); return false;
  }
}

bool Reader::parse_str(std::string& out) {
  const std::size_t first = out.size();
  const char* start = p_;
  for (;;) {
    p_ = plain_run_end(p_, end_);
    if (p_ == end_) {
      error(Code::EofWhileParsingString);
      return false;
    }
    const char c = *p_;
    if (c == '"') {
      out.append(start, p_);
      ++p_;
      if (!is_utf8_text(out.data() + first, out.size() - first)) {
        error(Code::InvalidUnicodeCodePoint);
        return false;
      }
      return true;
    }
    if (c == '\\') {
      out.append(start, p_);
      ++p_;
      if (!parse_escape(out)) return false;
      start = p_;
    } else {
      ++p_;
      error(Code::ControlCharacterWhileParsingString);
      return false;
    }
  }
}

bool Reader::parse_str_ref(std::string_view& out) {
  const char* start = p_;
  const char* q = plain_run_end(p_, end_);
  if (q < end_ && *q == '"') {
    p_ = q + 1;
    if (!is_utf8_text(start, static_cast<std::size_t>(q - start))) {
      error(Code::InvalidUnicodeCodePoint);
      return false;
    }
    out = std::string_view(start, static_cast<std::size_t>(q - start));
    return true;
  }
  scratch_.clear();
  if (!parse_str(scratch_)) return false;
  out = scratch_;
  return true;
}

bool Reader::ignore_escape() {
  const int c = next_char();
  switch (c) {
    case kEof: error(Code::EofWhileParsingString); return false;
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return true;
    case 'u': {
      std::uint16_t n;
      return decode_hex_escape(n);
    }
    default: error(Code::InvalidEscape); return false;
  }
}

bool Reader::ignore_str() {
  for (;;) {
    p_ = plain_run_end(p_, end_);
    if (p_ == end_) {
      error(Code::EofWhileParsingString);
      return false;
    }
    const char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      ++p_;
      if (!ignore_escape()) return false;
    } else {
      error(Code::ControlCharacterWhileParsingString);
      return false;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Skipping

bool Reader::ignore_integer() {
  // Skipped or read, an integer part is checked by the one scan.
  std::string_view digits;
  if (!scan_integer128(digits)) return false;
  const int n = peek();
  if (n == '.') return ignore_decimal();
  if (n == 'e' || n == 'E') return ignore_exponent();
  return true;
}

bool Reader::ignore_decimal() {
  eat();
  bool any = false;
  while (is_digit(peek())) {
    eat();
    any = true;
  }
  if (!any) {
    peek_error(Code::InvalidNumber);
    return false;
  }
  const int n = peek();
  if (n == 'e' || n == 'E') return ignore_exponent();
  return true;
}

bool Reader::ignore_exponent() {
  eat();
  const int s = peek();
  if (s == '+' || s == '-') eat();
  const int c = p_ < end_ ? static_cast<unsigned char>(*p_++) : 0;
  if (!is_digit(c)) {
    error(Code::InvalidNumber);
    return false;
  }
  while (is_digit(peek())) eat();
  return true;
}

bool Reader::ignore_value() {
  // Open levels are kept as bytes ('[' or '{'): iterative, so a skipped member of any
  // depth costs no stack.
  std::string frames;
  int enclosing = 0;
  for (;;) {
    const int peeked = parse_whitespace();
    int frame = 0;
    switch (peeked) {
      case kEof: peek_error(Code::EofWhileParsingValue); return false;
      case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        break;
      case '-':
        eat();
        if (!ignore_integer()) return false;
        break;
      case '"':
        eat();
        if (!ignore_str()) return false;
        break;
      case '[':
      case '{':
        if (enclosing) frames.push_back(static_cast<char>(enclosing));
        enclosing = 0;
        eat();
        frame = peeked;
        break;
      default:
        if (is_digit(peeked)) {
          if (!ignore_integer()) return false;
        } else {
          peek_error(Code::ExpectedSomeValue);
          return false;
        }
    }
    bool accept_comma;
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!frames.empty()) {
      frame = static_cast<unsigned char>(frames.back());
      frames.pop_back();
      accept_comma = true;
    } else {
      return true;
    }
    for (;;) {
      const int c = parse_whitespace();
      if (c == ',' && accept_comma) {
        eat();
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        eat();
        if (!frames.empty()) {
          frame = static_cast<unsigned char>(frames.back());
          frames.pop_back();
        } else {
          return true;
        }
        accept_comma = true;
        continue;
      }
      if (c == kEof) {
        peek_error(frame == '[' ? Code::EofWhileParsingList : Code::EofWhileParsingObject);
        return false;
      }
      if (accept_comma) {
        peek_error(frame == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd);
        return false;
      }
      break;
    }
    if (frame == '{') {
      const int q = parse_whitespace();
      if (q == '"') {
        eat();
      } else {
        peek_error(q == kEof ? Code::EofWhileParsingObject : Code::KeyMustBeAString);
        return false;
      }
      if (!ignore_str()) return false;
      const int colon = parse_whitespace();
      if (colon == ':') {
        eat();
      } else {
        peek_error(colon == kEof ? Code::EofWhileParsingObject : Code::ExpectedColon);
        return false;
      }
    }
    enclosing = frame;
  }
}

// ---------------------------------------------------------------------------------------
// Structure

namespace {
// The separator before an array element or object member: End at the closing bracket (not
// taken), Fail on a missing comma or at the end of the input, else Item, with any comma
// taken and `c` the byte that follows it.
Reader::Step step_past_separator(Reader& r, bool& first, int close, Code comma_or_end, Code eof, int& c) {
  c = r.parse_whitespace();
  if (c == close) return Reader::Step::End;
  if (c == ',' && !first) {
    r.eat();
    c = r.parse_whitespace();
  } else if (c != Reader::kEof) {
    if (first) {
      first = false;
    } else {
      r.peek_error(comma_or_end);
      return Reader::Step::Fail;
    }
  } else {
    r.peek_error(eof);
    return Reader::Step::Fail;
  }
  return Reader::Step::Item;
}
}  // namespace

Reader::Step Reader::next_element(bool& first) {
  int c = 0;
  const Step step = step_past_separator(*this, first, ']', Code::ExpectedListCommaOrEnd, Code::EofWhileParsingList, c);
  if (step != Step::Item) return step;
  if (c == ']') {
    peek_error(Code::TrailingComma);
    return Step::Fail;
  }
  if (c == kEof) {
    peek_error(Code::EofWhileParsingValue);
    return Step::Fail;
  }
  return Step::Item;
}

Reader::Step Reader::next_key(bool& first) {
  int c = 0;
  const Step step =
      step_past_separator(*this, first, '}', Code::ExpectedObjectCommaOrEnd, Code::EofWhileParsingObject, c);
  if (step != Step::Item) return step;
  if (c == '"') return Step::Item;
  if (c == '}') {
    peek_error(Code::TrailingComma);
  } else if (c == kEof) {
    peek_error(Code::EofWhileParsingValue);
  } else {
    peek_error(Code::KeyMustBeAString);
  }
  return Step::Fail;
}

bool Reader::parse_object_colon() {
  const int c = parse_whitespace();
  if (c == ':') {
    eat();
    return true;
  }
  peek_error(c == kEof ? Code::EofWhileParsingObject : Code::ExpectedColon);
  return false;
}

void Reader::end_seq() {
  const int c = parse_whitespace();
  if (c == ']') {
    eat();
  } else if (c == ',') {
    eat();
    peek_error(parse_whitespace() == ']' ? Code::TrailingComma : Code::TrailingCharacters);
  } else if (c == kEof) {
    peek_error(Code::EofWhileParsingList);
  } else {
    peek_error(Code::TrailingCharacters);
  }
}

void Reader::end_map() {
  const int c = parse_whitespace();
  if (c == '}') {
    eat();
  } else if (c == ',') {
    peek_error(Code::TrailingComma);
  } else if (c == kEof) {
    peek_error(Code::EofWhileParsingObject);
  } else {
    peek_error(Code::TrailingCharacters);
  }
}

bool Reader::end() {
  if (parse_whitespace() != kEof) {
    peek_error(Code::TrailingCharacters);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Decimal strings

namespace {
constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";
}  // namespace

std::expected<u128, std::string_view> parse_decimal_u128(std::string_view s) {
  if (s.empty()) return std::unexpected(kEmpty);
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected(kInvalidDigit);
  }
  u128 v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(kInvalidDigit);
    if (!overflow) {
      u128 next;
      if (__builtin_mul_overflow(v, u128{10}, &next) || __builtin_add_overflow(next, u128(static_cast<unsigned>(c - '0')), &next)) {
        overflow = true;
      } else {
        v = next;
      }
    }
  }
  if (overflow) return std::unexpected(kTooLarge);
  return v;
}

std::expected<i128, std::string_view> parse_decimal_i128(std::string_view s) {
  if (s.empty()) return std::unexpected(kEmpty);
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected(kInvalidDigit);
  }
  i128 v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(kInvalidDigit);
    if (!overflow) {
      const i128 d = c - '0';
      i128 next;
      if (__builtin_mul_overflow(v, i128{10}, &next) || (neg ? __builtin_sub_overflow(next, d, &next) : __builtin_add_overflow(next, d, &next))) {
        overflow = true;
      } else {
        v = next;
      }
    }
  }
  if (overflow) return std::unexpected(neg ? kTooSmall : kTooLarge);
  return v;
}

}  // namespace tesmir::json

#include "core/json/writer.hpp"

#include <array>
#include <cmath>

#include "core/json/reader.hpp"

namespace tesmir::json {

namespace {
// For each byte: 0 when written as is, else the letter after the backslash ('u' for the
// \u00xx form).
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

char* write_u128_digits(char* buf, tesmir::u128 v) {
  if (v <= UINT64_MAX) return std::to_chars(buf, buf + 20, static_cast<std::uint64_t>(v)).ptr;
  // Two or three 19-digit chunks: the low ones zero-padded.
  constexpr std::uint64_t kChunk = 10000000000000000000ull;  // 10^19
  const std::uint64_t low = static_cast<std::uint64_t>(v % kChunk);
  v /= kChunk;
  char* p = write_u128_digits(buf, v);
  char tmp[20];
  char* e = std::to_chars(tmp, tmp + sizeof tmp, low).ptr;
  const std::size_t n = static_cast<std::size_t>(e - tmp);
  for (std::size_t i = n; i < 19; ++i) *p++ = '0';
  for (std::size_t i = 0; i < n; ++i) *p++ = tmp[i];
  return p;
}

void Writer::u128(tesmir::u128 v) {
  char buf[40];
  char* e = write_u128_digits(buf, v);
  put(buf, static_cast<std::size_t>(e - buf));
}

void Writer::i128(tesmir::i128 v) {
  if (v < 0) {
    ch('-');
    u128(tesmir::u128{0} - static_cast<tesmir::u128>(v));
  } else {
    u128(static_cast<tesmir::u128>(v));
  }
}

void Writer::f64(double v) {
  if (!std::isfinite(v)) {
    null();
    return;
  }
  const std::string text = format_double(v);
  put(text.data(), text.size());
}

void Writer::string(std::string_view s) {
  ch('"');
  const char* p = s.data();
  const char* e = p + s.size();
  const char* run = p;
  for (; p < e; ++p) {
    const char esc = kEscape[static_cast<unsigned char>(*p)];
    if (!esc) continue;
    put(run, static_cast<std::size_t>(p - run));
    if (esc == 'u') {
      const auto c = static_cast<unsigned char>(*p);
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      put(u, 6);
    } else {
      const char two[2] = {'\\', esc};
      put(two, 2);
    }
    run = p + 1;
  }
  put(run, static_cast<std::size_t>(e - run));
  ch('"');
}

}  // namespace tesmir::json

#include "core/json/writer.hpp"

#include <array>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// Each byte's two digits side by side, so that a byte costs one copy of two characters.
constexpr std::array<char, 512> kHexPairs = [] {
  std::array<char, 512> t{};
  for (int b = 0; b < 256; ++b) {
    t[2 * b] = kHex[b >> 4];
    t[2 * b + 1] = kHex[b & 0xF];
  }
  return t;
}();
}  // namespace

void Writer::u128(tesmir::u128 v) {
  char buf[40];
  char* e = write_u128_digits(buf, v);
  put(buf, static_cast<std::size_t>(e - buf));
}

void Writer::quoted_u128(tesmir::u128 v) {
  char buf[42];
  buf[0] = '"';
  char* e = write_u128_digits(buf + 1, v);
  *e++ = '"';
  put_quoted(buf, static_cast<std::size_t>(e - buf));
}

void Writer::hex_string(const std::uint8_t* bytes, std::size_t n) {
  ch('"');
  if (room(2 * n)) {
    const std::size_t at = out_.size();
    out_.resize(at + 2 * n);
    char* q = out_.data() + at;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: each nibble becomes '0' + nibble, and 'a' - 10 + nibble past 9.
    // A public key's 1,312 bytes are most of an account's answer.
    const __m128i low = _mm_set1_epi8(0x0f), nine = _mm_set1_epi8(9), zero = _mm_set1_epi8('0'),
                  past_nine = _mm_set1_epi8('a' - '0' - 10);
    const auto digits = [&](__m128i nibbles) {
      return _mm_add_epi8(_mm_add_epi8(nibbles, zero), _mm_and_si128(_mm_cmpgt_epi8(nibbles, nine), past_nine));
    };
    for (; i + 16 <= n; i += 16, q += 32) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
      const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), low), lo = _mm_and_si128(v, low);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q), digits(_mm_unpacklo_epi8(hi, lo)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 16), digits(_mm_unpackhi_epi8(hi, lo)));
    }
#endif
    for (; i < n; ++i, q += 2) std::memcpy(q, &kHexPairs[2 * std::size_t{bytes[i]}], 2);
  }
  ch('"');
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

namespace {
// The first byte of [p, e) that the escapes change, or e. Eight bytes a step: a word holds
// such a byte when one of its bytes is below 0x20 or is a quote or a backslash (the carry of
// each subtraction reaches a byte's top bit only from a byte that matched, so a word without
// one is never taken for one).
const char* first_escaped(const char* p, const char* e) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kTops = 0x8080808080808080ull;
  while (e - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const std::uint64_t quote = w ^ (kOnes * '"'), slash = w ^ (kOnes * '\\');
    const std::uint64_t hit =
        (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash)) & kTops;
    if (hit) break;
    p += 8;
  }
  for (; p < e; ++p)
    if (kEscape[static_cast<unsigned char>(*p)]) return p;
  return e;
}
}  // namespace

void Writer::string(std::string_view s) {
  const char* p = s.data();
  const char* e = p + s.size();
  const char* esc_at = first_escaped(p, e);
  if (esc_at == e) {
    plain_string(s);
    return;
  }
  ch('"');
  const char* run = p;
  for (p = esc_at; p < e; p = first_escaped(p + 1, e)) {
    put(run, static_cast<std::size_t>(p - run));
    const char esc = kEscape[static_cast<unsigned char>(*p)];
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

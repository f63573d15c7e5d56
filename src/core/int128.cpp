/*
 * Converts 128-bit integers to and from decimal text. Writing splits off 19 digits at a time so
 * that std::to_chars sees only 64-bit pieces; reading adds one checked digit at a time, and the
 * signed forms handle the sign around the unsigned ones.
 */
#include "core/int128.hpp"

#include <charconv>

namespace tesmir {

char* write_u128_digits(char* buf, u128 v) {
  if (v <= UINT64_MAX) return std::to_chars(buf, buf + 20, static_cast<std::uint64_t>(v)).ptr;
  // Two or three 19-digit chunks: the low ones zero-padded.
  constexpr std::uint64_t kChunk = 10000000000000000000ull;  // 10^19
  // The remainder is below 10^19 and so fits 64 bits. For 10^20 the recursive call writes the
  // quotient 10, then the remainder 0 becomes nineteen zeros; without the padding the text would
  // read 100.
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

std::string to_decimal(u128 v) {
  char buf[40];
  char* e = write_u128_digits(buf, v);
  return std::string(buf, e);
}

std::string to_decimal(i128 v) {
  if (v >= 0) return to_decimal(static_cast<u128>(v));
  // Negate in the unsigned domain so that the most negative value works too.
  return "-" + to_decimal(static_cast<u128>(0) - static_cast<u128>(v));
}

std::optional<u128> parse_u128(std::string_view text) {
  if (text.empty()) return std::nullopt;
  u128 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto m = checked_mul(v, 10);
    if (!m) return std::nullopt;
    auto a = checked_add(*m, static_cast<u128>(c - '0'));
    if (!a) return std::nullopt;
    v = *a;
  }
  return v;
}

std::optional<i128> parse_i128(std::string_view text) {
  bool neg = !text.empty() && text.front() == '-';
  if (neg) text.remove_prefix(1);
  auto mag = parse_u128(text);
  if (!mag) return std::nullopt;
  // A magnitude of exactly 2^127 fits only with a minus sign, hence the strict test for positive
  // values below.
  constexpr u128 limit = static_cast<u128>(1) << 127;
  if (neg) {
    if (*mag > limit) return std::nullopt;
    return static_cast<i128>(static_cast<u128>(0) - *mag);
  }
  if (*mag >= limit) return std::nullopt;
  return static_cast<i128>(*mag);
}

}  // namespace tesmir

#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tesmir {

using u128 = unsigned __int128;
using i128 = __int128;

constexpr u128 U128_MAX = ~u128{0};

// Decimal digits of v into buf (at least 39 bytes); returns the end.
char* write_u128_digits(char* buf, u128 v);

// Decimal text of a 128-bit integer ("0" for zero, a leading '-' for negatives).
std::string to_decimal(u128 v);
std::string to_decimal(i128 v);

// Plain decimal digits (no sign, no blanks, no leading '+'); nothing on overflow or bad text.
std::optional<u128> parse_u128(std::string_view text);
// Optional leading '-' then digits.
std::optional<i128> parse_i128(std::string_view text);

// Checked arithmetic: nothing on overflow (or underflow for subtraction).
inline std::optional<u128> checked_add(u128 a, u128 b) {
  u128 r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
inline std::optional<u128> checked_sub(u128 a, u128 b) {
  if (b > a) return std::nullopt;
  return a - b;
}
inline std::optional<u128> checked_mul(u128 a, u128 b) {
  u128 r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
inline u128 saturating_add(u128 a, u128 b) {
  u128 r;
  return __builtin_add_overflow(a, b, &r) ? U128_MAX : r;
}
inline u128 saturating_sub(u128 a, u128 b) { return b > a ? 0 : a - b; }

}  // namespace tesmir

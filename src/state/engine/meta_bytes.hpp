#pragma once
// The byte forms the engine's meta values use: counters, days and times as big-endian fixed
// widths, 128-bit totals as 16 big-endian bytes, JSON values as text.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/types.hpp"

namespace tesmir::engine {

inline std::uint64_t be_u64(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::uint8_t c : b) v = (v << 8) | c;
  return v;
}
inline std::array<std::uint8_t, 8> be64_of(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return out;
}
inline u128 be_u128(std::span<const std::uint8_t> b) {
  u128 v = 0;
  for (std::uint8_t c : b) v = (v << 8) | c;
  return v;
}
inline std::array<std::uint8_t, 16> be128_of(u128 v) {
  std::array<std::uint8_t, 16> out{};
  for (int i = 15; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return out;
}
inline std::string_view meta_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace tesmir::engine

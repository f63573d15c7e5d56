#pragma once
// The small conversions every store shares: text as key bytes and back, the store error, and the
// fixed-width integer forms that keys are built from. One definition each, so that stores
// compiled together in one batch never carry two.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/types.hpp"
#include "state/db.hpp"

namespace tesmir::state::stores {

inline ByteView bytes_of(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
inline ByteView view(std::string_view s) { return bytes_of(s); }
inline ByteView view(const Bytes32& b) { return ByteView(b.data(), b.size()); }
inline std::string_view text_of(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

inline TesmirError storage(std::string text) { return TesmirError::Storage(ErrorText(std::move(text))); }

// The big-endian value of up to eight bytes.
inline std::uint64_t get_be(ByteView b) {
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = (v << 8) | x;
  return v;
}

// A signed time as an unsigned number of the same order, so that its big-endian bytes sort as
// the times do.
inline std::uint64_t order_preserving(Timestamp at) {
  return static_cast<std::uint64_t>(at) ^ (std::uint64_t{1} << 63);
}

// The low `width` bytes of `v`, most significant first, after what `out` holds.
inline void append_be(Bytes& out, std::uint64_t v, int width = 8) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A signed time as the eight key bytes that sort as the times do, and read back from `at`.
inline void append_ordered_time(Bytes& out, Timestamp t) { append_be(out, order_preserving(t)); }
inline Timestamp read_ordered_time(ByteView b, std::size_t at) {
  std::uint64_t u = 0;
  for (std::size_t i = 0; i < 8; ++i) u = (u << 8) | b[at + i];
  return static_cast<Timestamp>(u ^ (std::uint64_t{1} << 63));
}

}  // namespace tesmir::state::stores

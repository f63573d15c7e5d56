#pragma once
// The small values the codec suites build their examples from: bytes from hex, filled ids,
// byte surgery, a sample enumeration and refusal texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir::test {

// Bytes from pairs of hex digits; spaces between the pairs only group them for the reader.
inline Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

inline Bytes32 b32(std::uint8_t fill) {
  Bytes32 b;
  b.fill(fill);
  return b;
}
inline AccountId acct(std::uint8_t fill) { return AccountId{b32(fill)}; }
inline TimeLockId lock(std::uint8_t fill) { return TimeLockId{TxId{b32(fill)}}; }

// Writes a little-endian u64 over the eight bytes at `at`.
inline void put_u64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A two-variant enumeration, each variant carrying a u64.
struct Low {
  std::uint64_t v = 0;
  TESMIR_FIELDS(Low, v)
};
struct High {
  std::uint64_t v = 0;
  TESMIR_FIELDS(High, v)
};
using TaggedU64 = std::variant<Low, High>;

// An action on the wire: its u32 tag, then the payload.
template <class T>
Bytes with_tag(std::uint32_t tag, const T& payload) {
  Bytes out;
  wire::Writer w(out);
  w.u32(tag);
  wire::encode_into(w, payload);
  return out;
}

// The detail text of decoding the bytes as T, or "<decoded>".
template <class T>
std::string refusal(const Bytes& in, wire::ReadMode mode = wire::ReadMode::Plain) {
  auto r = wire::decode<T>(in, mode);
  return r ? std::string("<decoded>") : r.error().detail;
}

}  // namespace tesmir::test

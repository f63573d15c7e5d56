#include "crypto/siphash.hpp"

#include <bit>
#include <cstring>

namespace tesmir::crypto {

namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

namespace {

// Absorbs `data` as it stands at byte `offset` (a multiple of 8) of the whole input, then the
// last block and the finalisation.
std::uint64_t finish(State s, std::size_t offset, std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  const std::uint8_t* p = data.data();
  const std::size_t whole = n & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le(p + i, 8));
  s.absorb(load_le(p + whole, n - whole) | (static_cast<std::uint64_t>((offset + n) & 0xff) << 56));
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

State start(std::uint64_t k0, std::uint64_t k1) {
  return State{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  return finish(start(k0, k1), 0, data);
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::uint64_t first, std::span<const std::uint8_t> data) {
  State s = start(k0, k1);
  s.absorb(first);
  return finish(s, 8, data);
}

}  // namespace tesmir::crypto

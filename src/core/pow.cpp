/*
 * Checks and searches for proof-of-work nonces; both paths hash the same bytes and count zero bits
 * the same way, so a nonce the search returns passes the check.
 */
#include "core/pow.hpp"

#include <array>
#include <bit>

namespace tesmir {

namespace {

std::array<std::uint8_t, 8> le64_bytes(std::uint64_t v) {
  std::array<std::uint8_t, 8> b{};
  // Shifting fixes the byte order on any host: 0x0102 gives 02 01 and then six zero bytes.
  for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

}  // namespace

unsigned pow_leading_zero_bits(const crypto::Hash32& digest) noexcept {
  unsigned bits = 0;
  for (std::uint8_t byte : digest) {
    // A digest starting 00 1F gives 8 + 3 = 11.
    if (byte != 0) return bits + static_cast<unsigned>(std::countl_zero(byte));
    bits += 8;
  }
  return bits;
}

bool verify_pow(std::span<const std::uint8_t> body, std::uint64_t nonce, std::uint8_t difficulty) {
  if (difficulty == 0) return true;
  crypto::Sha3_256Hasher h;
  h.update(body);
  h.update(le64_bytes(nonce));
  return pow_leading_zero_bits(h.finalize()) >= difficulty;
}

std::uint64_t find_pow_nonce(std::span<const std::uint8_t> body, std::uint8_t difficulty) {
  if (difficulty == 0) return 0;
  crypto::Sha3_256Hasher absorbed;
  absorbed.update(body);
  for (std::uint64_t nonce = 0;; ++nonce) {
    crypto::Sha3_256Hasher h = absorbed;
    h.update(le64_bytes(nonce));
    if (pow_leading_zero_bits(h.finalize()) >= difficulty) return nonce;
  }
}

}  // namespace tesmir

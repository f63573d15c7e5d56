#pragma once
// The proof of work of a transaction: SHA3-256 over its body bytes followed by the nonce as 8
// little-endian bytes must begin with at least `difficulty` zero bits, counted from the most
// significant bit of the digest's first byte. Difficulty 0 accepts every nonce.
#include <cstdint>
#include <span>

#include "crypto/sha.hpp"

namespace tesmir {

// The number of leading zero bits of a digest (256 for an all-zero digest).
unsigned pow_leading_zero_bits(const crypto::Hash32& digest) noexcept;

bool verify_pow(std::span<const std::uint8_t> body, std::uint64_t nonce, std::uint8_t difficulty);
inline bool pow_meets_difficulty(std::span<const std::uint8_t> body, std::uint64_t counter, std::uint8_t difficulty) {
  return verify_pow(body, counter, difficulty);
}

// The smallest nonce, counted up from 0, that meets the difficulty; the node's own
// transactions carry it as their witness. The body is absorbed once and the search only
// hashes the nonce on a copy of that state. The search runs until it finds one, so the caller
// bounds the difficulty it asks for.
std::uint64_t find_pow_nonce(std::span<const std::uint8_t> body, std::uint8_t difficulty);
inline std::uint64_t mine_pow_witness(std::span<const std::uint8_t> body, std::uint8_t difficulty) {
  return find_pow_nonce(body, difficulty);
}

}  // namespace tesmir

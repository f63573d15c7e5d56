#pragma once
// SipHash-1-3 (one compression round, three finalisation rounds) with a 128-bit key.
#include <cstdint>
#include <span>

namespace tesmir::crypto {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);

// The same hash over the eight little-endian bytes of `first` followed by `data`, without
// joining them first.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::uint64_t first, std::span<const std::uint8_t> data);

}  // namespace tesmir::crypto

#pragma once
// SHA-256, SHA-512, SHA3-256, RIPEMD-160 and SHAKE128/256 through OpenSSL's EVP interface.
//
// A hash has no bad input, so the digest functions return values. OpenSSL fails here only
// when it cannot allocate or its default provider is missing, which leaves the process
// unable to verify anything; that is treated like memory exhaustion and ends the process.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/error.hpp"

namespace tesmir::crypto {

using Hash20 = std::array<std::uint8_t, 20>;
using Hash32 = std::array<std::uint8_t, 32>;
using Hash64 = std::array<std::uint8_t, 64>;

enum class HashAlgorithm : std::uint8_t { Sha256, Sha512, Sha3_256, Ripemd160 };
enum class ShakeAlgorithm : std::uint8_t { Shake128, Shake256 };

Hash32 sha256(std::span<const std::uint8_t> data);
Hash32 sha256(std::string_view data);
Hash64 sha512(std::span<const std::uint8_t> data);
Hash32 sha3_256(std::span<const std::uint8_t> data);
Hash20 ripemd160(std::span<const std::uint8_t> data);
// RIPEMD-160 of SHA-256 (the HASH160 of Bitcoin and Litecoin scripts).
Hash20 hash160(std::span<const std::uint8_t> data);

// True exactly when SHA-256 of the preimage equals the 32-byte lock in every byte.
bool sha256_matches(std::span<const std::uint8_t> preimage, std::span<const std::uint8_t> lock);

std::vector<std::uint8_t> shake128(std::span<const std::uint8_t> data, std::size_t out_len);
std::vector<std::uint8_t> shake256(std::span<const std::uint8_t> data, std::size_t out_len);

namespace detail {
struct EvpCtxDeleter {
  void operator()(void* ctx) const noexcept;
};
using EvpCtx = std::unique_ptr<void, EvpCtxDeleter>;
}  // namespace detail

// Incremental digest over any number of pieces. finalize() may be called more than once and
// on a copy; it does not disturb the running state.
template <HashAlgorithm A, std::size_t N>
class EvpHasher {
 public:
  EvpHasher();
  EvpHasher(const EvpHasher& other);
  EvpHasher& operator=(const EvpHasher& other);
  EvpHasher(EvpHasher&&) noexcept = default;
  EvpHasher& operator=(EvpHasher&&) noexcept = default;

  EvpHasher& update(std::span<const std::uint8_t> data);
  EvpHasher& update(std::string_view data);
  std::array<std::uint8_t, N> finalize() const;

 private:
  detail::EvpCtx ctx_;
};

using Sha256Hasher = EvpHasher<HashAlgorithm::Sha256, 32>;
using Sha512Hasher = EvpHasher<HashAlgorithm::Sha512, 64>;
using Sha3_256Hasher = EvpHasher<HashAlgorithm::Sha3_256, 32>;
using Ripemd160Hasher = EvpHasher<HashAlgorithm::Ripemd160, 20>;

extern template class EvpHasher<HashAlgorithm::Sha256, 32>;
extern template class EvpHasher<HashAlgorithm::Sha512, 64>;
extern template class EvpHasher<HashAlgorithm::Sha3_256, 32>;
extern template class EvpHasher<HashAlgorithm::Ripemd160, 20>;

// SHA-256 whose running state is a plain value of about a hundred bytes: copying one costs
// no allocation, for a caller that keeps the state at many points of one long text. The
// digests are Sha256Hasher's.
class Sha256State {
 public:
  Sha256State();
  Sha256State& update(std::span<const std::uint8_t> data);
  Sha256State& update(std::string_view data);
  Hash32 finalize() const;

 private:
  alignas(8) std::array<std::uint8_t, 112> ctx_;
};

// SHAKE sponge: absorb any number of pieces, then squeeze any number of times and any
// lengths; the squeezed stream is the same however it is cut. Absorbing after the first
// squeeze is refused (the sponge has been padded).
//
// OpenSSL 3.0 can finish an XOF only once, so the squeezed stream is produced from a copy
// of the absorbed state, and when a squeeze runs past what was produced the stream is
// produced again at least twice as long (amortised linear cost; memory holds the longest
// stream produced so far).
class Shake {
 public:
  explicit Shake(ShakeAlgorithm algorithm);
  Shake(const Shake& other);
  Shake& operator=(const Shake& other);
  Shake(Shake&&) noexcept = default;
  Shake& operator=(Shake&&) noexcept = default;
  ~Shake();

  Expected<void> absorb(std::span<const std::uint8_t> data);
  void squeeze(std::span<std::uint8_t> out);
  std::vector<std::uint8_t> squeeze(std::size_t n);

 private:
  ShakeAlgorithm algorithm_;
  detail::EvpCtx ctx_;
  std::vector<std::uint8_t> stream_;
  std::size_t position_ = 0;
  bool squeezing_ = false;
};

}  // namespace tesmir::crypto

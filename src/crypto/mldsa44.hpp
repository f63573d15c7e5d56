#pragma once
// ML-DSA-44 (FIPS 204): key generation from a 32-byte seed, signing with a context string
// (deterministic or hedged) and verification, with an optional cache of expanded public
// keys for verifiers that see the same keys again and again. SHAKE128/SHAKE256 run on our
// own Keccak (crypto/shake.hpp), four or eight streams at a time where the scheme allows.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "crypto/keccak.hpp"

namespace tesmir::crypto::mldsa44 {

inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kPublicKeyBytes = 1312;
inline constexpr std::size_t kSecretKeyBytes = 2560;
inline constexpr std::size_t kSignatureBytes = 2420;
inline constexpr std::size_t kMaxContextBytes = 255;

using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;
using SecretKey = std::array<std::uint8_t, kSecretKeyBytes>;
using Signature = std::array<std::uint8_t, kSignatureBytes>;

enum class Error {
  SecretKeyLength,   // the secret key is not 2560 bytes
  MalformedSecretKey,  // a secret coefficient lies outside [-2, 2]
  ContextTooLong,    // the context string is longer than 255 bytes
  RandomUnavailable,  // hedged signing could not draw its 32 random bytes
  HashFailure,       // SHAKE was unavailable (no longer produced; kept for callers)
};

std::string_view error_text(Error e);

// How the per-signature randomness `rnd` is chosen: 32 zero bytes (the signature is a
// function of key, message and context) or 32 bytes from the system's secure generator.
enum class Signing { Deterministic, Hedged };

// A freshly generated key pair. The secret half is overwritten with zeros when the value
// is destroyed; copies made by the caller are the caller's to clear.
struct KeyPair {
  PublicKey public_key{};
  SecretKey secret_key{};

  KeyPair() = default;
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair();
};

// ML-DSA.KeyGen_internal from the seed xi.
std::expected<KeyPair, Error> keygen(std::span<const std::uint8_t, kSeedBytes> seed);

// ML-DSA.Sign (pure form): signs M' = 0 || |ctx| || ctx || message.
std::expected<Signature, Error> sign(std::span<const std::uint8_t> secret_key,
                                     std::span<const std::uint8_t> message,
                                     std::span<const std::uint8_t> context = {},
                                     Signing mode = Signing::Deterministic);

// ML-DSA.Verify (pure form). False for any key or signature of the wrong length, any
// malformed encoding, a context longer than 255 bytes, or a signature that does not verify.
bool verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature, std::span<const std::uint8_t> context = {});

// Verification with the public-key half of the work kept per key: the matrix A and t1 in
// the NTT domain and tr = H(pk), about 21 KiB per key, found again by the BLAKE3 digest of
// the key. Holds at most memory_bytes / entry_bytes() keys and drops the least recently used
// one when full. A key is only added once a signature under it has verified. Safe to share
// between threads: the lock covers only the lookup, verification runs outside it.
class PublicKeyCache {
 public:
  explicit PublicKeyCache(std::size_t memory_bytes);
  ~PublicKeyCache();
  PublicKeyCache(const PublicKeyCache&) = delete;
  PublicKeyCache& operator=(const PublicKeyCache&) = delete;

  // The same verdict as mldsa44::verify for every input.
  bool verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
              std::span<const std::uint8_t> signature, std::span<const std::uint8_t> context = {});

  // Memory counted for one cached key.
  static std::size_t entry_bytes() noexcept;
  // How many keys it holds at most.
  std::size_t capacity() const noexcept;

  struct Stats {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t evictions = 0;
    std::size_t entries = 0;
  };
  Stats stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
// For tests and benchmarks: which arithmetic and Keccak code run. Portable is plain 64-bit
// code throughout (one Keccak state at a time); Avx2 is what a processor without AVX-512
// runs; Avx512 adds the sixteen-lane transforms and the eight-way Keccak. use_arithmetic
// selects the one asked for, or the best the processor has if that is less, and returns
// the one in use (never Best). All give identical keys, signatures and verdicts.
enum class Arithmetic { Portable, Avx2, Avx512, Best };
// The best arithmetic these features run (never Best). Avx512 asks for AVX2 too, which its
// code names and which the AVX2 code it also runs needs.
Arithmetic arithmetic_for(const crypto::detail::CpuFeatures& f);
Arithmetic use_arithmetic(Arithmetic a);
// use_arithmetic(Portable) or use_arithmetic(Best); returns whether vector code is in use.
bool force_portable_arithmetic(bool on);

// The challenge c~' that verification of a key not yet seen computes and compares with the
// signature's c~ (equal exactly when the signature verifies), or nothing where the lengths
// or the signature's encoding are refused before any hashing. For tests that compare the
// arithmetic byte for byte, also on signatures that do not verify.
std::optional<std::array<std::uint8_t, 32>> recomputed_challenge(std::span<const std::uint8_t> public_key,
                                                                 std::span<const std::uint8_t> message,
                                                                 std::span<const std::uint8_t> signature,
                                                                 std::span<const std::uint8_t> context = {});

// w1Encode(UseHint(h, w)) of one polynomial, as verification computes it with the arithmetic
// in use: w's coefficients in (-q, q) as the inverse transform leaves them, h's 0 or 1.
// For tests of the values where the rounding turns.
std::array<std::uint8_t, 192> use_hint_encoded(std::span<const std::int32_t, 256> w,
                                               std::span<const std::uint8_t, 256> h);

}  // namespace detail

}  // namespace tesmir::crypto::mldsa44

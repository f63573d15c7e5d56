#pragma once
// Ed25519 (RFC 8032, pure form, no context). Verification follows this ledger's rules, which
// every node must apply identically or the chain splits:
//   - the public key must decode as a point under RFC 8032 section 5.1.3 (y < p, a square
//     root exists, and x = 0 only with the sign bit clear);
//   - S must be canonical (S < L);
//   - the equation is cofactorless: the encoding of [S]B - [k]A must equal R byte for byte,
//     with k = SHA-512(R || A || M) mod L;
//   - small-order A or R are not refused.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "crypto/error.hpp"
#include "crypto/secret.hpp"

namespace tesmir::crypto {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

inline constexpr std::size_t kEd25519SeedSize = 32;

struct Ed25519KeyPair {
  SecretBytes seed;  // the 32-byte RFC 8032 private key
  Ed25519PublicKey public_key{};
  // The seed and public key as one 64-byte signing key, derived once by from_seed so that
  // signing does not repeat the key derivation; empty in a pair built by hand, which then
  // derives it at every signature.
  SecretBytes signing_key;

  static Expected<Ed25519KeyPair> from_seed(std::span<const std::uint8_t> seed);
  static Expected<Ed25519KeyPair> generate();
  Expected<Ed25519Signature> sign(std::span<const std::uint8_t> message) const;
};

Expected<Ed25519PublicKey> ed25519_public_key(std::span<const std::uint8_t> seed);
Expected<Ed25519Signature> ed25519_sign(std::span<const std::uint8_t> seed, std::span<const std::uint8_t> message);

// RFC 8032 section 5.1.3 point decoding: true when the 32 bytes are the canonical encoding of
// a curve point (any order, including small-order points).
bool ed25519_point_decodes(std::span<const std::uint8_t> encoded);

// True when the 32 bytes, little-endian, are below the group order L.
bool ed25519_scalar_canonical(std::span<const std::uint8_t> scalar) noexcept;

// Success, or an error naming the first rule the signature breaks.
//
// Most signatures are checked by libsodium first. It refuses more than the rules above (keys
// and R of small order) but never accepts what they refuse: it requires a canonical S, a key
// that decodes (y < p, a square root, and, small-order points being refused, never x = 0), and
// the same cofactorless byte comparison with R. Whatever it refuses is decided again by the
// full check, so the result and the error text are those of ed25519_verify_reference.
Expected<void> ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                              std::span<const std::uint8_t> signature);

// The rules checked one by one, without the libsodium fast path; tests hold the two equal.
Expected<void> ed25519_verify_reference(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                                        std::span<const std::uint8_t> signature);

namespace detail {
struct Ed25519Table;
}

// A public key made ready for many verifications: its point is decoded once and a table of
// its multiples built (42 KiB), after which a verification takes well under half the time of
// ed25519_verify. Whatever this accepts, the rules above accept; whatever it does not, it
// hands to ed25519_verify_reference, so results and error texts are exactly ed25519_verify's
// for the same key bytes (also for keys of any length, or that do not decode).
class Ed25519VerifyingKey {
 public:
  explicit Ed25519VerifyingKey(std::span<const std::uint8_t> public_key);
  ~Ed25519VerifyingKey();
  Ed25519VerifyingKey(Ed25519VerifyingKey&&) noexcept;
  Ed25519VerifyingKey& operator=(Ed25519VerifyingKey&&) noexcept;

  std::span<const std::uint8_t> bytes() const noexcept { return key_; }
  Expected<void> verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;
  // The table's answer alone: true only where ed25519_verify accepts (tests compare the two).
  bool accepts_fast(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

 private:
  std::vector<std::uint8_t> key_;
  std::unique_ptr<detail::Ed25519Table> table_;  // absent when the key does not decode
};

}  // namespace tesmir::crypto

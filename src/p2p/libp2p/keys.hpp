#pragma once
// Identity keys of the peer-to-peer stack. Peers name their public key by type and raw bytes in a
// small protobuf message; the node's own identity is an Ed25519 key pair whose private form is a
// fixed 68-byte protobuf encoding (type 1, then 64 bytes: secret seed, then public key).
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/ed25519.hpp"
#include "crypto/secret.hpp"
#include "p2p/libp2p/error.hpp"

namespace tesmir::libp2p {

enum class KeyType : std::uint8_t { Rsa = 0, Ed25519 = 1, Secp256k1 = 2, Ecdsa = 3 };

inline constexpr std::size_t kPrivateKeyFileSize = 68;

struct PublicKey {
  KeyType type = KeyType::Ed25519;
  std::vector<std::uint8_t> data;

  static PublicKey ed25519(const crypto::Ed25519PublicKey& key);

  // The canonical encoding (type, then data, shortest lengths); peer ids are derived from it.
  std::vector<std::uint8_t> to_protobuf() const;
  // Any well-formed encoding of a known key type; an Ed25519 key must be 32 bytes.
  static Expected<PublicKey> from_protobuf(std::span<const std::uint8_t> bytes);

  // Success when `signature` is the key's signature of `message`. Only Ed25519 keys can be
  // checked here; other types are Unsupported.
  Expected<void> verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

// The node's own identity: an Ed25519 key pair.
class IdentityKey {
 public:
  static Expected<IdentityKey> generate();
  static Expected<IdentityKey> from_seed(std::span<const std::uint8_t> seed);

  // Exactly the 68-byte form: header 08 01 12 40, the 32-byte seed, the 32-byte public key. The
  // public half must be the seed's own public key, so a damaged file is not taken for another
  // identity.
  static Expected<IdentityKey> from_private_protobuf(std::span<const std::uint8_t> bytes);
  crypto::SecretBytes to_private_protobuf() const;

  PublicKey public_key() const { return PublicKey::ed25519(pair_.public_key); }
  const crypto::Ed25519PublicKey& raw_public_key() const noexcept { return pair_.public_key; }
  Expected<crypto::Ed25519Signature> sign(std::span<const std::uint8_t> message) const;

 private:
  explicit IdentityKey(crypto::Ed25519KeyPair pair) : pair_(std::move(pair)) {}
  crypto::Ed25519KeyPair pair_;
};

}  // namespace tesmir::libp2p

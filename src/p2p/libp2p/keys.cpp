#include "p2p/libp2p/keys.hpp"

#include <algorithm>
#include <string>

#include "keys.pb.h"
#include "p2p/libp2p/varint.hpp"

namespace tesmir::libp2p {

namespace {
constexpr std::array<std::uint8_t, 4> kPrivateHeader{0x08, 0x01, 0x12, 0x40};
}

PublicKey PublicKey::ed25519(const crypto::Ed25519PublicKey& key) {
  return PublicKey{KeyType::Ed25519, std::vector<std::uint8_t>(key.begin(), key.end())};
}

std::vector<std::uint8_t> PublicKey::to_protobuf() const {
  std::vector<std::uint8_t> out;
  out.reserve(4 + data.size());
  out.push_back(0x08);
  varint_append(out, static_cast<std::uint64_t>(type));
  out.push_back(0x12);
  varint_append(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Expected<PublicKey> PublicKey::from_protobuf(std::span<const std::uint8_t> bytes) {
  pb::PublicKey msg;
  // Unknown key types fall into the unknown fields under proto2, which leaves the type unset.
  // The partial parse and our own check of the two fields keep the library from logging every
  // malformed key a peer sends.
  if (!msg.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())) || !msg.has_type() ||
      !msg.has_data()) {
    return fail(ErrorKind::Malformed, "public key is not a valid key message");
  }
  PublicKey key{static_cast<KeyType>(msg.type()), std::vector<std::uint8_t>(msg.data().begin(), msg.data().end())};
  if (key.type == KeyType::Ed25519 && key.data.size() != 32) {
    return fail(ErrorKind::Malformed, "Ed25519 public key must be 32 bytes, not " + std::to_string(key.data.size()));
  }
  return key;
}

Expected<void> PublicKey::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
  if (type != KeyType::Ed25519) return fail(ErrorKind::Unsupported, "only Ed25519 identity keys are supported");
  if (auto r = crypto::ed25519_verify(data, message, signature); !r) {
    return fail(ErrorKind::Crypto, "signature does not verify: " + r.error().message);
  }
  return {};
}

Expected<IdentityKey> IdentityKey::generate() {
  auto pair = crypto::Ed25519KeyPair::generate();
  if (!pair) return fail(ErrorKind::Crypto, pair.error().message);
  return IdentityKey(std::move(*pair));
}

Expected<IdentityKey> IdentityKey::from_seed(std::span<const std::uint8_t> seed) {
  auto pair = crypto::Ed25519KeyPair::from_seed(seed);
  if (!pair) return fail(ErrorKind::Malformed, pair.error().message);
  return IdentityKey(std::move(*pair));
}

Expected<IdentityKey> IdentityKey::from_private_protobuf(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kPrivateKeyFileSize) {
    return fail(ErrorKind::Malformed, "private key must be " + std::to_string(kPrivateKeyFileSize) + " bytes, not " +
                                          std::to_string(bytes.size()));
  }
  if (!std::equal(kPrivateHeader.begin(), kPrivateHeader.end(), bytes.begin())) {
    return fail(ErrorKind::Malformed, "private key is not an Ed25519 key in its 68-byte protobuf form");
  }
  auto key = from_seed(bytes.subspan(4, 32));
  if (!key) return key;
  if (!crypto::constant_time_equal(key->pair_.public_key, bytes.subspan(36, 32))) {
    return fail(ErrorKind::Malformed, "private key's public half does not belong to its secret half");
  }
  return key;
}

crypto::SecretBytes IdentityKey::to_private_protobuf() const {
  crypto::SecretBytes out(kPrivateKeyFileSize);
  auto s = out.span();
  std::copy(kPrivateHeader.begin(), kPrivateHeader.end(), s.begin());
  std::copy(pair_.seed.span().begin(), pair_.seed.span().end(), s.begin() + 4);
  std::copy(pair_.public_key.begin(), pair_.public_key.end(), s.begin() + 36);
  return out;
}

Expected<crypto::Ed25519Signature> IdentityKey::sign(std::span<const std::uint8_t> message) const {
  auto sig = pair_.sign(message);
  if (!sig) return fail(ErrorKind::Crypto, sig.error().message);
  return *sig;
}

}  // namespace tesmir::libp2p

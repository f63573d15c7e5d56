#pragma once
// Peer ids: a multihash of the peer's public key in its canonical protobuf form. Keys whose
// encoding fits in 42 bytes (Ed25519) are inlined with the identity code; longer ones are hashed
// with SHA-256. The text form is the multihash in Base58 (for Ed25519 keys it starts "12D3KooW");
// the CID text form (base32, "b" prefix, libp2p-key codec) is read as well but never written.
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/libp2p/error.hpp"
#include "p2p/libp2p/keys.hpp"

namespace tesmir::libp2p {

inline constexpr std::size_t kMaxInlineKeySize = 42;

class PeerId {
 public:
  static PeerId from_public_key(const PublicKey& key);
  // A multihash with the identity code (at most 42 bytes of digest) or SHA-256 (32 bytes).
  static Expected<PeerId> from_bytes(std::span<const std::uint8_t> bytes);
  static Expected<PeerId> from_text(std::string_view text);

  const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
  std::string to_text() const;

  // The public key carried in an identity multihash, when it decodes.
  std::optional<PublicKey> inline_public_key() const;
  // True when this id names `key`.
  bool matches(const PublicKey& key) const { return from_public_key(key) == *this; }

  friend bool operator==(const PeerId&, const PeerId&) = default;
  friend std::strong_ordering operator<=>(const PeerId& a, const PeerId& b) { return a.bytes_ <=> b.bytes_; }

 private:
  explicit PeerId(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::vector<std::uint8_t> bytes_;
};

}  // namespace tesmir::libp2p

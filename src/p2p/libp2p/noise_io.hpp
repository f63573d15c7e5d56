#pragma once
// The Noise secure channel over a ByteStream (Asio; include only from asynchronous code).
//
// Every Noise message, handshake or transport, travels behind a 2-byte big-endian length. The
// prologue is empty; the first message carries no payload, the second and third the signed
// identity payload. Afterwards the channel is itself a ByteStream: writes are cut into messages
// of at most 65519 plaintext bytes, reads return the plaintext of each message as it arrives.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/libp2p/byte_stream.hpp"
#include "p2p/libp2p/noise.hpp"

namespace tesmir::libp2p {

inline constexpr std::string_view kNoiseProtocolId = "/noise";
// How long a peer has to finish the handshake before the connection is dropped.
inline constexpr std::chrono::seconds kNoiseHandshakeTimeout{10};

// This node's side of every handshake: the identity, a Noise static key for the life of the
// process and the payload that vouches for it, signed once.
class NoiseIdentity {
 public:
  static Expected<std::shared_ptr<const NoiseIdentity>> create(const IdentityKey& identity,
                                                               std::vector<std::string> stream_muxers = {});

  const PeerId& peer_id() const noexcept { return peer_id_; }
  const crypto::X25519KeyPair& static_key() const noexcept { return static_key_; }
  const std::vector<std::uint8_t>& payload() const noexcept { return payload_; }

 private:
  NoiseIdentity() = default;
  PeerId peer_id_ = PeerId::from_public_key(PublicKey{});
  crypto::X25519KeyPair static_key_;
  std::vector<std::uint8_t> payload_;
};

struct NoiseOptions {
  std::chrono::steady_clock::duration handshake_timeout = kNoiseHandshakeTimeout;
};

// A finished handshake: the encrypted stream and who is on the other end.
struct SecureSession {
  std::unique_ptr<ByteStream> stream;
  PeerId remote_peer;
  PublicKey remote_key;
  std::vector<std::string> remote_stream_muxers;
};

// As the dialer. With `expected_peer` set, a peer that proves another identity is refused.
asio::awaitable<Expected<SecureSession>> noise_secure_outbound(std::unique_ptr<ByteStream> inner,
                                                               std::shared_ptr<const NoiseIdentity> identity,
                                                               std::optional<PeerId> expected_peer = std::nullopt,
                                                               NoiseOptions options = {});

// As the listener.
asio::awaitable<Expected<SecureSession>> noise_secure_inbound(std::unique_ptr<ByteStream> inner,
                                                              std::shared_ptr<const NoiseIdentity> identity,
                                                              NoiseOptions options = {});

}  // namespace tesmir::libp2p

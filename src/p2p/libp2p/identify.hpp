#pragma once
// "/ipfs/id/1.0.0": right after a connection is up each side asks the other who it is. The
// answer is one length-prefixed protobuf message: protocol and agent versions, the public key,
// the addresses the peer listens on, the address it sees us at and the protocols it serves.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.hpp"
#include "p2p/libp2p/byte_stream.hpp"
#include "p2p/libp2p/keys.hpp"
#include "p2p/libp2p/multiaddr.hpp"

namespace tesmir::libp2p {

inline constexpr std::string_view kIdentifyProtocol = "/ipfs/id/1.0.0";
// The agent text of this stack when the node sets none.
inline constexpr std::string_view kDefaultAgentVersion = "tesmir-libp2p/1.0.0";
// Largest identify message we read; honest ones are a few hundred bytes.
inline constexpr std::size_t kIdentifyMaxMessage = 64 * 1024;
// Bounds on the lists a peer may send us.
inline constexpr std::size_t kIdentifyMaxAddrs = 64;
inline constexpr std::size_t kIdentifyMaxProtocols = 128;

struct IdentifyInfo {
  std::string protocol_version;
  std::string agent_version;
  std::optional<PublicKey> public_key;
  std::vector<Multiaddr> listen_addrs;
  std::optional<Multiaddr> observed_addr;
  std::vector<std::string> protocols;
};

// The protobuf body (no length prefix).
std::vector<std::uint8_t> identify_encode(const IdentifyInfo& info);
// Addresses that do not parse are left out and lists are cut at their bounds; a message that
// is not protobuf, or a public key that does not decode, is refused.
Expected<IdentifyInfo> identify_decode(std::span<const std::uint8_t> body);

// Reads one varint-prefixed message of at most `max_body` bytes; a larger declared length is
// refused before any of its body is awaited.
asio::awaitable<Expected<std::vector<std::uint8_t>>> read_length_prefixed(ByteStream& stream, std::size_t max_body);

// The answering side: writes our message and half-closes.
asio::awaitable<Expected<void>> identify_answer(ByteStream& stream, const IdentifyInfo& ours);
// The asking side: reads the peer's message.
asio::awaitable<Expected<IdentifyInfo>> identify_read(ByteStream& stream);

}  // namespace tesmir::libp2p

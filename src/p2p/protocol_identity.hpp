#pragma once
// The names under which the node meets its peers, all derived from the chain it serves: the
// identify protocol version, the Kademlia protocol, the gossipsub protocol ids and the one
// gossip topic; and the gossip message id.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/types.hpp"

namespace tesmir::p2p {

struct ProtocolIdentity {
  std::string chain_tag;      // 16 lower-case hex digits: genesis_params_root[0..8]
  std::string kinds_tag;      // kinds_digest()[0..8]
  std::string consensus_tag;  // consensus_constants_roster()
  std::string protocol_version;  // "/tesmir/1.0.0/{chain}/{kinds}/{consensus}"
  std::string kad_protocol;      // "/tesmir/kad/1.0.0/{chain}"
  std::string meshsub_prefix;    // "/tesmir/meshsub/{chain}"
  std::string topic;             // "tesmir-vertices-{chain}"
  std::string meshsub_v11() const { return meshsub_prefix + "/1.1.0"; }
  std::string meshsub_v10() const { return meshsub_prefix + "/1.0.0"; }
};

inline constexpr std::string_view kNoGenesisRootText =
    "refusing to build the P2P network: no committed genesis_params_root. The protocol version, gossipsub "
    "protocol id, Kademlia protocol name and vertex topic are all derived from it; without it this node would "
    "answer to a name shared by every chain-less node. Start the node with --genesis-params.";

// The names for a chain; without a committed root, the refusal text above. Logs
// "P2P identity bound to genesis root" once the names are made.
std::expected<ProtocolIdentity, std::string> derive_protocol_identity(const std::optional<Bytes32>& genesis_params_root);
// The same without the log line, for a given kinds digest and consensus roster (tests, tools).
ProtocolIdentity protocol_identity_from(const Bytes32& genesis_params_root, const Bytes32& kinds_digest,
                                        std::string consensus_tag);

// The n-th tag (0 chain, 1 kinds, 2 consensus) of a peer's protocol version, lower-cased;
// nothing when the text does not carry one there.
std::optional<std::string> protocol_tag(std::string_view protocol_version, std::size_t n);

// Decimal text of SipHash-1-3 (zero key) over the data's length (u64 LE) and the data.
std::string gossip_message_id(std::span<const std::uint8_t> data);

}  // namespace tesmir::p2p

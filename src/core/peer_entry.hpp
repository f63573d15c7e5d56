#pragma once
// One entry of the connected-peer registry. The network writes it and the RPC side reads
// copies of it; it lives down here because those two never include each other, and a second
// copy of the struct on either side would drift from the first.
#include <cstdint>
#include <optional>
#include <string>

namespace tesmir {

struct PeerEntry {
  std::string peer_id;
  std::string multiaddr;
  std::optional<std::string> remote_ip;
  std::optional<std::uint64_t> connected_since;
  std::uint64_t last_seen = 0;
  bool active = false;
  std::uint32_t connection_count = 0;
  std::optional<std::string> protocol_version;
  std::optional<std::string> agent_version;
  // The node name the agent version carries, when it parses (set with the agent version).
  std::optional<std::string> node_name;
  std::optional<std::string> chain_id_prefix;
  std::optional<std::uint64_t> chain_day;  // nothing sets it
};

}  // namespace tesmir

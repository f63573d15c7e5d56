#pragma once
// What the RPC side sees of the connected-peer registry. The registry belongs to the
// network, which the RPC layer never includes: the node fills these hooks with reads of
// its registry, and an empty hook reads as an empty registry.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tesmir::rpc {

// One address group of the registry (every loopback peer is a group of its own).
struct PeerGroupView {
  std::string peer_id;
  bool active = false;
  std::optional<std::string> chain_id_prefix;
  std::optional<std::uint64_t> chain_day;
};

// One entry of the registry's connection log.
struct ChurnEvent {
  std::int64_t at = 0;  // Unix seconds
  bool established = false;
};

struct PeerRegistryView {
  std::function<std::vector<PeerGroupView>()> peers_by_ip;
  // The sum of the connection counts of every entry.
  std::function<std::uint64_t()> connection_total;
  std::function<std::vector<ChurnEvent>()> churn;

  std::vector<PeerGroupView> groups() const { return peers_by_ip ? peers_by_ip() : std::vector<PeerGroupView>{}; }
  std::uint64_t connections() const { return connection_total ? connection_total() : 0; }
  std::vector<ChurnEvent> churn_log() const { return churn ? churn() : std::vector<ChurnEvent>{}; }
};

}  // namespace tesmir::rpc

#pragma once
// What the RPC side sees of the connected-peer registry. The registry belongs to the
// network, which the RPC layer never includes: the node fills these hooks with reads of
// its registry, and an empty hook reads as an empty registry.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/peer_entry.hpp"

namespace tesmir::rpc {

using ::tesmir::PeerEntry;

// One address group of the registry: the peers behind one remote IP, merged. Every
// loopback peer, and every peer without an address, is a group of its own.
struct PeerGroupView {
  std::string peer_id;  // the representative
  bool active = false;
  std::optional<std::string> chain_id_prefix;
  std::optional<std::uint64_t> chain_day;
  // The members below came later; their initializers keep the shorter aggregate forms valid.
  std::vector<std::string> peer_ids = {};
  std::optional<std::string> remote_ip = {};
  std::optional<std::uint64_t> connected_since = {};
  std::uint64_t last_seen = 0;
  std::uint32_t connection_count = 0;
  std::optional<std::string> protocol_version = {};
  std::optional<std::string> node_name = {};
};

// One entry of the registry's connection log.
struct ChurnEvent {
  std::int64_t at = 0;  // Unix seconds
  bool established = false;
};

struct PeerRegistryView {
  std::function<std::vector<PeerEntry>()> snapshot;
  std::function<std::vector<PeerGroupView>()> peers_by_ip;
  // The sum of the connection counts of every entry.
  std::function<std::uint64_t()> connection_total;
  std::function<std::vector<ChurnEvent>()> churn;

  std::vector<PeerEntry> entries() const { return snapshot ? snapshot() : std::vector<PeerEntry>{}; }
  std::vector<PeerGroupView> groups() const { return peers_by_ip ? peers_by_ip() : std::vector<PeerGroupView>{}; }
  std::uint64_t connections() const { return connection_total ? connection_total() : 0; }
  std::vector<ChurnEvent> churn_log() const { return churn ? churn() : std::vector<ChurnEvent>{}; }
};

}  // namespace tesmir::rpc

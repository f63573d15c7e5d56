#pragma once
// The peers this node has had connections with during this run, and a six-hour log of
// connections made and closed. Written by the network loop only; read by RPC methods. One
// read-write lock guards everything; readers copy what they need and let go.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/peer_entry.hpp"

namespace tesmir::p2p {

inline constexpr std::uint64_t kChurnWindowSeconds = 21600;
inline constexpr std::size_t kMaxChurnEvents = 4096;
// Entries kept at once. Peers with an open connection always keep theirs (the connection limit
// bounds them); beyond the bound a new peer takes the place of the peer without a connection
// that was seen least recently, so identities churned by one host cannot grow the map.
inline constexpr std::size_t kMaxPeerEntries = 2048;

using ::tesmir::PeerEntry;

enum class ChurnKind : std::uint8_t { Established = 0, Closed = 1 };
struct ChurnEvent {
  std::string peer_id;
  std::uint64_t at = 0;
  ChurnKind kind = ChurnKind::Established;
};

// The peers behind one public IP, merged.
struct DistinctNode {
  std::string peer_id;
  std::vector<std::string> peer_ids;
  std::optional<std::string> remote_ip;
  std::optional<std::uint64_t> connected_since;
  std::uint64_t last_seen = 0;
  bool active = false;
  std::uint32_t connection_count = 0;
  std::optional<std::string> protocol_version;
  std::optional<std::string> node_name;
  std::optional<std::string> chain_id_prefix;
  std::optional<std::uint64_t> chain_day;
};

// The IP text of an address: the segment after the first "ip4" or "ip6" segment.
std::optional<std::string> remote_ip_of(std::string_view multiaddr);

class PeerRegistry {
 public:
  explicit PeerRegistry(std::size_t max_entries = kMaxPeerEntries) : max_entries_(max_entries) {}
  static std::shared_ptr<PeerRegistry> create() { return std::make_shared<PeerRegistry>(); }
  static std::shared_ptr<PeerRegistry> create(std::size_t max_entries) {
    return std::make_shared<PeerRegistry>(max_entries);
  }

  void record_established(const std::string& peer_id, const std::string& multiaddr,
                          const std::optional<std::string>& remote_ip, std::uint64_t now);
  void record_closed(const std::string& peer_id, std::uint64_t now);
  void record_identify(const std::string& peer_id, const std::string& protocol_version,
                       const std::string& agent_version, std::uint64_t now);
  void set_chain_id_prefix(const std::string& peer_id, const std::optional<std::string>& tag);

  // Latest last_seen first.
  std::vector<PeerEntry> snapshot() const;
  std::vector<DistinctNode> peers_by_ip() const;
  // Sum of connection_count over all entries.
  std::uint64_t total_connections() const;
  std::vector<ChurnEvent> churn() const;
  std::size_t size() const;

 private:
  void append_churn(ChurnEvent e);
  void make_room();
  std::size_t max_entries_;
  mutable std::shared_mutex mutex_;
  std::deque<ChurnEvent> churn_;
  std::unordered_map<std::string, PeerEntry> peers_;
};

}  // namespace tesmir::p2p

#pragma once
// What the network event loop knows and decides, apart from the sockets: the peers connected
// and banned, the bootstrap peers and their redial schedule, the overflow buffer in front of
// the node's inbound queue, and the bookkeeping of every connection in the registry and the
// peer store. The loop feeds it swarm events, commands and ticks; it acts on the swarm and the
// channels through `NetworkPorts`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/log_budget.hpp"
#include "p2p/libp2p/multiaddr.hpp"
#include "p2p/libp2p/peer_id.hpp"
#include "p2p/log_limit.hpp"
#include "p2p/messages.hpp"
#include "p2p/network_config.hpp"
#include "p2p/network_rules.hpp"
#include "p2p/peer_registry.hpp"
#include "p2p/peer_store.hpp"

namespace tesmir::p2p {

// What the loop hands the node: a decoded message, the peer it came from, the address group of
// the connection it came on ("" when none is known) and whether its author is another peer
// than `source` (the source relayed it).
struct InboundGossip {
  std::optional<libp2p::PeerId> source;
  P2pMessage message;
  std::string group;
  bool relayed = false;
};

// What the node asks of the loop.
struct PeerCommand {
  // Delivered: the ledger applied a new vertex this peer sent (for eviction, never logged).
  enum class Kind : std::uint8_t { Disconnect, Ban, Delivered };
  Kind kind = Kind::Disconnect;
  std::string peer;  // Base58 text, as the node knows it
  std::string reason;
};

enum class OfferOutcome : std::uint8_t { Queued, Full, Closed };

// The loop's hands: each is set by the driver (and by tests).
struct NetworkPorts {
  std::function<OfferOutcome(InboundGossip&)> offer_inbound;  // moves from the item only when queued
  std::function<void()> signal_connected;                      // without waiting; a full queue is skipped
  std::function<libp2p::Expected<void>(const libp2p::Multiaddr&)> dial;
  std::function<void(const libp2p::PeerId&)> close_peer;  // every connection, every pending dial
  std::function<void(const libp2p::PeerId&, const libp2p::Multiaddr&)> kad_add;
  std::function<void(const libp2p::PeerId&)> kad_remove;
  std::function<void(const libp2p::PeerId&)> gossip_blacklist;
  std::function<void(const libp2p::PeerId&)> gossip_unblacklist;  // optional
  // Whether the peer still has a connection open (optional: none is taken as none open).
  std::function<bool(const libp2p::PeerId&)> peer_connected;
  // Publishes on the topic; the error's text ("InsufficientPeers", ...) when it fails.
  std::function<std::optional<std::string>(const Bytes&)> publish;
  std::function<std::size_t()> established_connections;
  // The peer sent a message the node could read: its connections are not idle (optional).
  std::function<void(const libp2p::PeerId&)> note_useful;
  // The ledger applied a new vertex the peer delivered (optional).
  std::function<void(const libp2p::PeerId&)> note_vertex;
};

struct RedialState {
  std::uint64_t next_retry_at = 0;
  std::uint32_t attempt = 0;
};

inline constexpr std::size_t kHeldLimit = 1024;
// Bans kept at once. A ban lasts for the process, but identities cost nothing to make, so the
// set must not grow with them: beyond the bound the oldest ban of a peer with no connection
// open is forgotten (that peer meets the identity checks again if it comes back).
inline constexpr std::size_t kMaxBannedPeers = 4096;

class NetworkState {
 public:
  NetworkState(LocalTags tags, std::vector<SeedPeer> bootstrap_peers, std::optional<PeerStore> store,
               std::shared_ptr<PeerRegistry> registry, std::shared_ptr<std::atomic<std::uint64_t>> established,
               bool metered, NetworkPorts ports);

  void on_connection_established(const libp2p::PeerId& peer, const libp2p::Multiaddr& remote, std::uint64_t now);
  // `why`: what ended the connection, as the swarm says (shown at debug; a keep-alive close at
  // info, within the peer's share of lines).
  void on_connection_closed(const libp2p::PeerId& peer, std::size_t remaining, std::uint64_t now,
                            std::string_view why = {});
  void on_identify(const libp2p::PeerId& peer, const std::string& protocol_version, const std::string& agent_version,
                   const std::vector<libp2p::Multiaddr>& listen_addrs, std::uint64_t now);
  void on_gossip(const libp2p::PeerId& source, std::span<const std::uint8_t> data, std::uint64_t now,
                 std::string group = {}, bool relayed = false);
  void on_command(const PeerCommand& command);

  void ban_peer(const libp2p::PeerId& peer, const std::string& reason);
  void disconnect_peer(const libp2p::PeerId& peer);

  void redial_bootstrap_peers(std::uint64_t now);
  void publish_peer_exchange();

  // Moves the oldest held item into the inbound queue when there is room; true when it moved
  // one (or discarded everything because the queue is closed).
  bool drain_one_held();
  bool has_held() const { return held_count_ > 0; }

  // Lines about what peers sent draw from the node's log budget (shared with the node's
  // loops and the RPC server); the summary of what it held back is written here.
  void log_suppressed(std::chrono::steady_clock::time_point now);
  void set_log_budget(std::shared_ptr<LogBudget> b) { log_budget_ = std::move(b); }
  const std::shared_ptr<LogBudget>& log_budget() const { return log_budget_; }
  void set_ban_bound(std::size_t n) { max_banned_ = n; }

  bool is_banned(const libp2p::PeerId& p) const { return banned_.contains(p); }
  std::size_t banned_count() const { return banned_.size(); }
  bool is_connected(const libp2p::PeerId& p) const { return connected_.contains(p); }
  std::size_t held_size() const { return held_count_; }
  std::uint64_t dropped_total() const { return dropped_total_; }
  const std::vector<SeedPeer>& bootstrap_peers() const { return bootstrap_; }
  std::optional<RedialState> redial_state(const libp2p::PeerId& p) const;
  const std::optional<PeerStore>& peer_store() const { return store_; }
  std::optional<PeerStore>& peer_store() { return store_; }

 private:
  void hand_to_node(InboundGossip item);
  void hold(InboundGossip item);
  void count_drop();
  void store_established_count();
  void bound_bans();

  LocalTags tags_;
  std::vector<SeedPeer> bootstrap_;
  std::optional<PeerStore> store_;
  std::shared_ptr<PeerRegistry> registry_;
  std::shared_ptr<std::atomic<std::uint64_t>> established_;
  bool metered_;
  NetworkPorts ports_;
  // What waits for room in the node's queue, by source group (identities are free, addresses
  // are not), each source in order and the sources in turn: a peer flooding gossip fills its
  // own queue and takes its turn, and the honest peers' messages still reach the node. Full,
  // the source holding most gives way.
  std::map<std::string, std::deque<InboundGossip>> held_;
  std::deque<std::string> held_turns_;  // the sources with messages held, the next first
  std::size_t held_count_ = 0;
  std::uint64_t dropped_total_ = 0;
  static constexpr std::chrono::seconds kDropLineInterval{10};
  std::chrono::steady_clock::time_point last_drop_line_{};
  std::set<libp2p::PeerId> banned_;
  std::deque<libp2p::PeerId> ban_order_;  // oldest first
  std::size_t max_banned_ = kMaxBannedPeers;
  std::shared_ptr<LogBudget> log_budget_ = std::make_shared<LogBudget>();
  bool may_log(const std::string& peer) { return log_budget_->allow_peer(peer, std::chrono::steady_clock::now()); }
  // "disconnecting peer" once per window for each peer: every message of a peer past its
  // rejected-vertex budget that was already queued asks for the same disconnection again.
  // The repeats are counted in the log budget's summary.
  PeerLogLimit disconnect_log_{LogLimitSettings{1, std::chrono::seconds(10), 1024}};
  std::set<libp2p::PeerId> connected_;
  std::map<libp2p::PeerId, RedialState> redial_;
};

}  // namespace tesmir::p2p

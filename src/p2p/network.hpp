#pragma once
// Building the node's peer-to-peer network and running its event loop. `build_network`
// derives the chain's names, loads the identity, builds the swarm with gossipsub, Kademlia,
// identify and ping, subscribes to the topic, listens and issues the start-up dials; the loop
// then owns all of it for the life of the process. What the node keeps is `P2pHandles`: the
// channel ends, the registry, the connection counter, the rejection budget and the tags.
// Includes Asio: only the node's start-up includes this.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "core/asio.hpp"
#include "core/channel_async.hpp"
#include "p2p/messages.hpp"
#include "p2p/network_config.hpp"
#include "core/log_budget.hpp"
#include "p2p/libp2p/peer_slots.hpp"
#include "p2p/log_limit.hpp"
#include "p2p/network_state.hpp"
#include "p2p/peer_registry.hpp"
#include "p2p/rejection_budget.hpp"
#include "p2p/request_gate.hpp"

namespace tesmir::p2p {

inline constexpr std::size_t kGossipQueue = 256;
inline constexpr std::size_t kInboundQueue = 256;
inline constexpr std::size_t kConnectedSignals = 16;
inline constexpr std::size_t kCommandQueue = 64;

struct PeerConnected {};

struct P2pHandles {
  LocalTags tags;
  std::string topic;
  // The node made the outbound gossip and peer-command queues itself (NodeChannels).
  Receiver<InboundGossip> inbound_rx;
  std::shared_ptr<std::atomic<std::uint64_t>> established_connections;
  std::shared_ptr<PeerRegistry> registry;
  Receiver<PeerConnected> connected_rx;
  std::shared_ptr<RejectionBudget> rejection_budget;
  std::string local_peer_id;
  // Where the swarm listens, with its real port, as multiaddress text.
  std::vector<std::string> listen_addrs;
};

class P2pNetwork;

struct BuiltNetwork {
  std::shared_ptr<P2pNetwork> network;
  P2pHandles handles;
};

// The channels the node made before the network existed (the apply loop already holds
// their senders); the network takes their receiving ends.
struct NodeChannels {
  Receiver<P2pMessage> gossip_rx;
  Receiver<PeerCommand> command_rx;
};

// The limits that hold the network against hostile peers, and the periods of its upkeep.
// The node runs with these defaults; tests shorten them.
struct NetworkTuning {
  // From TCP connect to a running yamux session; and from then until the peer's identify
  // answer, without which the connection is closed.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds identify_deadline{std::chrono::seconds(10)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(300)};
  std::size_t max_connections = 256;
  // The inbound connections eviction and the idle cut spare (see SwarmConfig).
  libp2p::SlotProtection protection;
  // Handshakes under way in all, and from one source address; established inbound
  // connections from one source address.
  std::size_t max_pending = 64;
  std::size_t max_pending_per_ip = 8;
  std::size_t max_inbound_per_ip = 8;
  // Data received on all connections and not yet read.
  std::size_t max_unread_total = 256u << 20;
  // The peer store's file is rewritten at most once per period, by `run_blocking`, never on
  // the loop's own task. Unset, the job is posted to the executor the loop's strand runs on.
  std::chrono::milliseconds peer_store_interval{std::chrono::seconds(1)};
  std::function<void(std::function<void()>)> run_blocking;
  // The node's budget of lines caused by outside input; the network makes one of its own
  // when none is given.
  std::shared_ptr<LogBudget> log_budget;
  std::size_t max_banned = kMaxBannedPeers;
  // The requests each session and address group may make, past which they are dropped as
  // they are read (request_gate.hpp): no more than the node would answer.
  RequestGateSettings request_shares;
};

// The swarm and the loop run on `ex` alone.
std::expected<BuiltNetwork, std::string> build_network(Strand ex, const NetworkConfig& cfg,
                                                      NodeChannels channels, const EnvRead& env,
                                                      const NetworkTuning& tuning = {});

// Starts the event loop on the network's executor; it runs until stop_network.
void spawn_network_loop(std::shared_ptr<P2pNetwork> network);

// Ends the network before its executor stops: the router stops, the swarm stops listening and
// closes every connection, and the loop and every task of the network (sessions and streams
// included) return and free their frames; the peer store's last changes are written. A task
// left suspended when the executor stops would never be resumed nor freed. Blocks the calling
// thread, which must not be one the network's executor needs, until that is done or `limit`
// has passed (the executor must keep running meanwhile): false when some task was still
// running then. Takes the caller's reference; the network is let go on its strand.
bool stop_network(std::shared_ptr<P2pNetwork> network, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The contact string others can dial this node by.
std::string contact_string(const std::string& multiaddr_with_peer);

}  // namespace tesmir::p2p

#pragma once
// Building the node's peer-to-peer network and running its event loop. `build_network`
// derives the chain's names, loads the identity, builds the swarm with gossipsub, Kademlia,
// identify and ping, subscribes to the topic, listens and issues the start-up dials; the loop
// then owns all of it for the life of the process. What the node keeps is `P2pHandles`: the
// channel ends, the registry, the connection counter, the rejection budget and the tags.
// Includes Asio: only the node's start-up includes this.
#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "core/asio.hpp"
#include "core/channel_async.hpp"
#include "p2p/messages.hpp"
#include "p2p/network_config.hpp"
#include "p2p/network_state.hpp"
#include "p2p/peer_registry.hpp"
#include "p2p/rejection_budget.hpp"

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

// The swarm and the loop run on `ex` alone.
std::expected<BuiltNetwork, std::string> build_network(Strand ex, const NetworkConfig& cfg,
                                                      NodeChannels channels, const EnvRead& env);

// Starts the event loop on the network's executor; it runs until the process ends.
void spawn_network_loop(std::shared_ptr<P2pNetwork> network);

// The contact string others can dial this node by.
std::string contact_string(const std::string& multiaddr_with_peer);

}  // namespace tesmir::p2p

#pragma once
// The node's side of the network at start-up: the public node name, the network built from
// the command line and the chain identity, the contact string, the inbound peer-message loop
// and the network's event loop; later, after the RPC server, the one DHT rendezvous of the
// run (creation, announce, lookup).
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "node/cli.hpp"
#include "node/rpc_start.hpp"
#include "node/error_report.hpp"

namespace tesmir::p2p {
class P2pNetwork;
class PeerRegistry;
}

namespace tesmir::node {

class Runtime;
struct Ledger;
struct NodePipeline;

// What the rest of the node keeps of the network.
struct NetworkHandle {
  std::string peer_id;
  std::shared_ptr<p2p::PeerRegistry> registry;
  std::shared_ptr<std::atomic<std::uint64_t>> established_connections;
  // Where the swarm listens, with its real port, as multiaddress text.
  std::vector<std::string> listen_addrs;
  // The configured listen address followed by "/p2p/" and the peer id.
  std::string contact_string;
  // The running network, until stop_network ends it.
  std::shared_ptr<p2p::P2pNetwork> running;
};

// The network as the RPC server shows it.
RpcNetworkView rpc_network_view(const NetworkHandle& network);

// Takes the gossip and command receivers out of `pipeline`; the network and the inbound
// loop run from here on. A network that cannot be built ends start-up with
// "building P2P network: " and the cause.
std::expected<NetworkHandle, NodeError> start_network(Runtime& rt, const Args& args, const Ledger& ledger,
                                                      NodePipeline& pipeline, const EnvLookup& env);

// Ends the network in the shutdown tail, while the runtime still runs: every connection,
// session and stream is closed and every task of the network has returned (within a bound)
// before the runtime stops its executors, which would leave them suspended and their frames
// never freed. Blocks the calling thread (the main task's, never a worker).
void stop_network(NetworkHandle& network);

// The DHT rendezvous, its announce and the lookup task; --offline creates nothing.
void start_dht_rendezvous(Runtime& rt, const Args& args, const Ledger& ledger, const NetworkHandle& network);

}  // namespace tesmir::node

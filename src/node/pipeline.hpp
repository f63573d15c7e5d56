#pragma once
// The queues of the vertex pipeline and what they carry:
//
//   node tx pipeline (512, Transaction): RPC submission and the operator submit lane → local
//     ingress; a full queue is refused by the submitter ("transaction queue full");
//   inbound transaction channel (512, InboundTransaction): local ingress and the inbound
//     peer-message loop → the apply loop;
//   outbound gossip queue (256, P2pMessage): the apply loop and the inbound loop → the
//     network task, which publishes each message;
//   network command queue (64, PeerCommand): the apply loop and the inbound loop → the
//     network task (disconnects of peers whose rejected-vertex budget is spent).
//
// The receiving ends of the last two wait in NodePipeline until the network is built and
// takes them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/transaction.hpp"
#include "core/channel.hpp"
#include "node/preverify.hpp"
#include "core/refusals/refused_vertices.hpp"
#include "p2p/messages.hpp"
#include "p2p/network_state.hpp"

namespace tesmir::p2p {
class RejectionBudget;
}

namespace tesmir {
class LogBudget;
}

namespace tesmir::node {

class NamedIds;
class Runtime;
class VertexOrigins;
struct Ledger;

inline constexpr std::size_t NODE_TX_PIPELINE_CAPACITY = 512;
inline constexpr std::size_t INBOUND_TX_CAPACITY = 512;
inline constexpr std::size_t GOSSIP_QUEUE_CAPACITY = 256;
inline constexpr std::size_t NETWORK_COMMAND_CAPACITY = 64;

// Asks the network task to drop its connection to a peer.
inline p2p::PeerCommand disconnect_request(std::string peer, std::string reason) {
  return p2p::PeerCommand{p2p::PeerCommand::Kind::Disconnect, std::move(peer), std::move(reason)};
}

// The submitter's end of the node tx pipeline: never waits; false when the queue is full (or
// the node is shutting down), which the submitter reports as "transaction queue full".
using TrySubmit = std::function<bool(Transaction)>;
TrySubmit make_try_submit(Sender<Transaction> pipeline);

struct PipelineChannels {
  Channel<Transaction> node_tx;
  Channel<InboundTransaction> inbound;
  Channel<p2p::P2pMessage> gossip;
  Channel<p2p::PeerCommand> commands;
};
PipelineChannels make_pipeline_channels();

// What the main task keeps of the pipeline once local ingress runs: the submitters' end of the
// node tx pipeline (RPC submission takes `make_try_submit(node_tx)`), a sender of the inbound
// channel for the inbound peer-message loop, the apply loop's ends, and the origin map and
// rejection budget the apply loop shares with the inbound loop. The gossip and command
// receivers go to the network when it is built.
struct NodePipeline {
  Sender<Transaction> node_tx;
  Sender<InboundTransaction> inbound;
  Receiver<InboundTransaction> inbound_rx;
  Sender<p2p::P2pMessage> gossip;
  Sender<p2p::PeerCommand> commands;
  Receiver<p2p::P2pMessage> gossip_rx;
  Receiver<p2p::PeerCommand> commands_rx;
  std::shared_ptr<VertexOrigins> origins;
  // The vertices refused here for good: the apply loop records them, the back-fill and the
  // parent asks pass them over.
  std::shared_ptr<RefusedVertices> refused_vertices;
  // The ids peers vouched for, noted by the inbound loop and read by the apply loop's asks.
  std::shared_ptr<NamedIds> named;
  std::shared_ptr<p2p::RejectionBudget> budget;
  // The node's one budget of log lines caused by outside input (peers and RPC clients).
  std::shared_ptr<LogBudget> log_budget;
};

// Creates the queues and starts local ingress.
NodePipeline start_pipeline(Runtime& rt, const Ledger& ledger);

}  // namespace tesmir::node

#pragma once
// The queues of the vertex pipeline and what they carry:
//
//   node tx pipeline (512, Transaction): RPC submission and the operator submit lane → local
//     ingress; a full queue is refused by the submitter ("transaction queue full");
//   inbound transaction channel (512, InboundTransaction): local ingress and the inbound
//     peer-message loop → the apply loop;
//   outbound gossip queue (256, NewVertexGossip): the apply loop and the inbound loop → the
//     network task;
//   network command queue (64, DisconnectRequest): the apply loop and the inbound loop → the
//     network task.
//
// Until the network task exists, the receiving ends of the last two are drained by a
// placeholder task so that no sender ever waits on them for long.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/transaction.hpp"
#include "core/channel.hpp"
#include "node/preverify.hpp"

namespace tesmir::p2p {
class RejectionBudget;
}

namespace tesmir::node {

class Runtime;
class VertexOrigins;
struct Ledger;

inline constexpr std::size_t NODE_TX_PIPELINE_CAPACITY = 512;
inline constexpr std::size_t INBOUND_TX_CAPACITY = 512;
inline constexpr std::size_t GOSSIP_QUEUE_CAPACITY = 256;
inline constexpr std::size_t NETWORK_COMMAND_CAPACITY = 64;

// The wire encoding of an applied transaction, to be published as a new vertex.
struct NewVertexGossip {
  Bytes payload;
};

// Asks the network task to drop its connection to a peer.
struct DisconnectRequest {
  std::string peer;
  std::string reason;
};

// The submitter's end of the node tx pipeline: never waits; false when the queue is full (or
// the node is shutting down), which the submitter reports as "transaction queue full".
using TrySubmit = std::function<bool(Transaction)>;
TrySubmit make_try_submit(Sender<Transaction> pipeline);

struct PipelineChannels {
  Channel<Transaction> node_tx;
  Channel<InboundTransaction> inbound;
  Channel<NewVertexGossip> gossip;
  Channel<DisconnectRequest> commands;
};
PipelineChannels make_pipeline_channels();

// What the main task keeps of the pipeline once local ingress runs: the submitters' end of the
// node tx pipeline (RPC submission takes `make_try_submit(node_tx)`), a sender of the inbound
// channel for the inbound peer-message loop, the apply loop's ends, and the origin map and
// rejection budget the apply loop shares with the inbound loop.
struct NodePipeline {
  Sender<Transaction> node_tx;
  Sender<InboundTransaction> inbound;
  Receiver<InboundTransaction> inbound_rx;
  Sender<NewVertexGossip> gossip;
  Sender<DisconnectRequest> commands;
  std::shared_ptr<VertexOrigins> origins;
  std::shared_ptr<p2p::RejectionBudget> budget;
};

// Creates the queues and starts local ingress (and, until the network task exists, the drain
// of the gossip and command queues).
NodePipeline start_pipeline(Runtime& rt, const Ledger& ledger);

}  // namespace tesmir::node

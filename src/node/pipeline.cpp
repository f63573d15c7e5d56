#include "node/pipeline.hpp"

#include "node/local_ingress.hpp"
#include "node/startup.hpp"
#include "node/named_ids.hpp"
#include "node/vertex_origins.hpp"
#include "core/log_budget.hpp"
#include "p2p/rejection_budget.hpp"

namespace tesmir::node {

TrySubmit make_try_submit(Sender<Transaction> pipeline) {
  auto sender = std::make_shared<Sender<Transaction>>(std::move(pipeline));
  return [sender](Transaction tx) { return sender->try_send(tx) == SendOutcome::Sent; };
}

PipelineChannels make_pipeline_channels() {
  return PipelineChannels{make_channel<Transaction>(NODE_TX_PIPELINE_CAPACITY),
                          make_channel<InboundTransaction>(INBOUND_TX_CAPACITY),
                          make_channel<p2p::P2pMessage>(GOSSIP_QUEUE_CAPACITY),
                          make_channel<p2p::PeerCommand>(NETWORK_COMMAND_CAPACITY)};
}

NodePipeline start_pipeline(Runtime& rt, const Ledger& ledger) {
  PipelineChannels ch = make_pipeline_channels();
  NodePipeline p;
  p.node_tx = std::move(ch.node_tx.sender);
  p.inbound = ch.inbound.sender;
  p.inbound_rx = std::move(ch.inbound.receiver);
  p.gossip = std::move(ch.gossip.sender);
  p.commands = std::move(ch.commands.sender);
  p.gossip_rx = std::move(ch.gossip.receiver);
  p.commands_rx = std::move(ch.commands.receiver);
  p.origins = std::make_shared<VertexOrigins>();
  p.refused_vertices = std::make_shared<RefusedVertexIds>();
  p.named = std::make_shared<NamedIds>();
  p.budget = std::make_shared<p2p::RejectionBudget>();
  p.log_budget = std::make_shared<LogBudget>();
  spawn_local_ingress(rt, LocalIngress{std::move(ch.node_tx.receiver), std::move(ch.inbound.sender),
                                       ledger.future_skew_seconds, ledger.genesis_params_root, nullptr});
  return p;
}

}  // namespace tesmir::node

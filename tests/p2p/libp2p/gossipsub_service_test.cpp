// The router on real swarms over loopback TCP: three nodes in a line, a message published at
// one end arrives at the other, signed by its author, under the caller's message id.
#include "p2p/libp2p/gossipsub_service.hpp"

#include <gtest/gtest.h>

#include "p2p/libp2p/async_run.hpp"

#include "p2p/libp2p/varint.hpp"
#include "p2p/protocol_identity.hpp"

namespace tesmir::libp2p {
namespace {

using namespace std::chrono_literals;
const std::string kServiceTopic = "tesmir-vertices-0011223344556677";

// Lives on the heap behind a unique_ptr because the message handler holds its raw address; moving
// the pointer into the test's vector leaves that address unchanged.
struct Node {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<GossipsubService> gossip;
  Multiaddr addr;
  std::vector<DeliverMessage> got;
};

// Both pointers are taken by value, so the coroutine frame owns them after make_node returns. The
// service is held weakly: this loop does not keep it alive, and ends at the first event after it
// is gone.
asio::awaitable<void> pump_service_events(std::shared_ptr<Swarm> swarm, std::weak_ptr<GossipsubService> weak) {
  for (;;) {
    auto e = co_await swarm->next_event();
    auto g = weak.lock();
    if (!g) co_return;
    if (e.kind == SwarmEventKind::ConnectionEstablished && e.peer) g->on_connection_established(*e.peer, e.outbound);
    if (e.kind == SwarmEventKind::ConnectionClosed && e.peer) g->on_connection_closed(*e.peer, e.remaining);
  }
}

std::unique_ptr<Node> make_node(asio::io_context& io) {
  auto node = std::make_unique<Node>();
  auto key = IdentityKey::generate();
  SwarmConfig sc;
  sc.protocol_version = "/tesmir/1.0.0/0011223344556677";
  node->swarm = *Swarm::create(io.get_executor(), *key, sc);
  // Port 0 lets the system pick a free port, so the address to dial is the one listen returns.
  node->addr = *node->swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  GossipsubConfig gc;
  gc.protocol_ids = {"/tesmir/meshsub/0011223344556677/1.1.0", "/tesmir/meshsub/0011223344556677/1.0.0"};
  gc.message_id = [](const GossipMessage& m) { return p2p::gossip_message_id(m.data); };
  gc.heartbeat_interval = 50ms;
  gc.heartbeat_initial_delay = 50ms;
  // The key is moved out here, so the swarm has to be created from it first. Sharing one key is
  // what lets a message's source be compared with the swarm's peer id.
  node->gossip = GossipsubService::start(node->swarm, *std::move(key), gc);
  node->gossip->set_message_handler([n = node.get()](DeliverMessage m) { n->got.push_back(std::move(m)); });
  node->gossip->subscribe(kServiceTopic);
  asio::co_spawn(io, pump_service_events(node->swarm, node->gossip), asio::detached);
  return node;
}


TEST(GossipsubService, LineOfThreeOverTcpDeliversSignedMessages) {
  asio::io_context io;
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < 3; ++i) nodes.push_back(make_node(io));
  // Node 0 dials 1 and node 1 dials 2. The ends have no direct link, so whatever passes between
  // them is relayed by the middle.
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(io, nodes[i]->swarm->connect(nodes[i + 1]->addr), asio::detached);
  }
  const PeerId& a = nodes[0]->swarm->local_peer_id();
  const PeerId& c = nodes[2]->swarm->local_peer_id();
  auto& middle = nodes[1]->gossip->router();
  // Publishing waits for both ends to be in the middle's mesh, so that the relay has somewhere to
  // forward to.
  ASSERT_TRUE(testing::run_while_not(io, [&] { return middle.mesh_peers(kServiceTopic).contains(a) && middle.mesh_peers(kServiceTopic).contains(c); }));

  const std::vector<std::uint8_t> data = {'a', 'b', 'c'};
  auto id = nodes[0]->gossip->publish(kServiceTopic, data);
  ASSERT_TRUE(id.has_value()) << id.error().text();
  // The id is computed from the data alone, so it is the same on each run although the keys are
  // freshly generated.
  EXPECT_EQ(*id, "5378393838603134665");
  ASSERT_TRUE(testing::run_while_not(io, [&] { return !nodes[2]->got.empty(); }));
  EXPECT_EQ(nodes[2]->got[0].id, *id);
  EXPECT_EQ(nodes[2]->got[0].message.source, a);
  EXPECT_EQ(nodes[2]->got[0].message.data, data);
  EXPECT_EQ(nodes[2]->got[0].propagation_source, nodes[1]->swarm->local_peer_id());
  EXPECT_EQ(nodes[1]->got.size(), 1u);

  // A larger message crosses the line too; the same bytes again are a duplicate.
  std::vector<std::uint8_t> big(300000, 0x5a);
  ASSERT_TRUE(nodes[2]->gossip->publish(kServiceTopic, big).has_value());
  // Node 0's own "abc" is not handed back to it, so the first entry in its list is the big
  // message.
  ASSERT_TRUE(testing::run_while_not(io, [&] { return !nodes[0]->got.empty(); }));
  EXPECT_EQ(nodes[0]->got[0].message.data, big);
  auto again = nodes[2]->gossip->publish(kServiceTopic, big);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "Duplicate");

  // A frame declared above the transmit limit ends the stream it came on, before its body.
  bool closed = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::vector<std::string> protocols(1, "/tesmir/meshsub/0011223344556677/1.1.0");
    auto st = co_await nodes[0]->swarm->open_stream(nodes[1]->swarm->local_peer_id(), protocols);
    if (!st) co_return;
    // One above 524,288, encoded as 81 80 20. Only this prefix is written, so the close cannot
    // depend on a body.
    const auto prefix = varint_encode(524289);
    (void)co_await st->stream->write_all(prefix);
    std::vector<std::uint8_t> buf(16);
    // Only a failed read sets the flag. If the stream does not open, or data comes back, it stays
    // false and the wait below fails.
    closed = !(co_await st->stream->read_some(buf)).has_value();
  }, asio::detached);
  ASSERT_TRUE(testing::run_while_not(io, [&] { return closed; }));

  // The end node going away leaves the middle node's mesh.
  nodes[2]->swarm->disconnect(nodes[1]->swarm->local_peer_id());
  ASSERT_TRUE(testing::run_while_not(io, [&] { return !middle.mesh_peers(kServiceTopic).contains(c); }));
  // Coming back gets a fresh link and mesh place, and messages flow again.
  asio::co_spawn(io, nodes[2]->swarm->connect(nodes[1]->addr), asio::detached);
  ASSERT_TRUE(testing::run_while_not(io, [&] { return middle.mesh_peers(kServiceTopic).contains(c); }));
  const std::vector<std::uint8_t> later = {'l', 'a', 't', 'e', 'r'};
  ASSERT_TRUE(nodes[0]->gossip->publish(kServiceTopic, later).has_value());
  // Two entries, "abc" and "later": the big message was node 2's own.
  ASSERT_TRUE(testing::run_while_not(io, [&] { return nodes[2]->got.size() == 2; }));
  EXPECT_EQ(nodes[2]->got[1].message.data, later);
  for (auto& n : nodes) {
    n->gossip->stop();
    n->swarm->shutdown();
  }
  // A context that has stopped or run out of work returns from run_for at once until restarted.
  // The short run lets handlers left by the shutdown finish while the nodes still exist.
  io.restart();
  io.run_for(50ms);
}

}  // namespace
}  // namespace tesmir::libp2p

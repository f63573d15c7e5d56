// The connected-peer registry as the RPC server sees it through the node's hook: the peer
// listing, and the network and health reads that count its address groups.
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/json/json.hpp"
#include "node/network_start.hpp"
#include "p2p/peer_registry.hpp"
#include "rpc/bodies/node_chain.hpp"
#include "rpc/bodies/reads.hpp"
#include "rpc/reads_fixture.hpp"

namespace tesmir::node {
namespace {
namespace node_chain_peers_cases {

class RpcNodeChainPeers : public rpc::test::ReadsDb {
 protected:
  void SetUp() override {
    ReadsDb::SetUp();
    // Two peer ids behind one address, one of them named; a peer at 127.0.0.1; a peer without an
    // address, since disconnected.
    registry->record_established("peer-a1", "/ip4/127.0.0.5/tcp/4001", "127.0.0.5", 100);
    registry->record_identify("peer-a1", "/tesmir/1", "tesmir/9.5.0 (Alpha)", 110);
    registry->record_established("peer-a2", "/ip4/127.0.0.5/tcp/4002", "127.0.0.5", 120);
    registry->record_established("peer-lo", "/ip4/127.0.0.1/tcp/4003", "127.0.0.1", 130);
    registry->record_identify("peer-lo", "/tesmir/1", "tesmir/9.5.0 (Local)", 131);
    registry->record_established("peer-none", "/memory/7", std::nullopt, 140);
    registry->record_closed("peer-none", 150);
    network.registry = registry;
    view = rpc_network_view(network);
  }
  static const rpc::RpcDistinctNode* node_of(const rpc::RpcPeers& p, std::string_view peer_id) {
    for (const auto& n : p.distinct_nodes)
      if (std::find(n.peer_ids.begin(), n.peer_ids.end(), peer_id) != n.peer_ids.end()) return &n;
    return nullptr;
  }
  static const rpc::RpcPeerEntry* peer_of(const rpc::RpcPeers& p, std::string_view peer_id) {
    for (const auto& e : p.peers)
      if (e.peer_id == peer_id) return &e;
    return nullptr;
  }

  std::shared_ptr<p2p::PeerRegistry> registry = p2p::PeerRegistry::create();
  NetworkHandle network;
  RpcNetworkView view;
};

TEST_F(RpcNodeChainPeers, EveryEntryAndTheAddressGroups) {
  const rpc::RpcPeers p = rpc::get_peers(view.registry, 3);
  EXPECT_EQ(p.connection_count, 3u);
  ASSERT_EQ(p.peers.size(), 4u);
  ASSERT_EQ(p.distinct_nodes.size(), 3u);
  // The closed peer's group is not active; the peer at 127.0.0.1 counts on its own.
  EXPECT_EQ(p.distinct_peers, 2u);

  const auto* shared = node_of(p, "peer-a1");
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared, node_of(p, "peer-a2"));
  EXPECT_EQ(shared->peer_ids.size(), 2u);
  EXPECT_EQ(shared->remote_ip, "127.0.0.5");
  EXPECT_EQ(shared->node_name, "Alpha");
  for (const char* alone : {"peer-lo", "peer-none"}) {
    const auto* n = node_of(p, alone);
    ASSERT_NE(n, nullptr) << alone;
    EXPECT_EQ(n->peer_ids, std::vector<std::string>{alone});
  }
  EXPECT_FALSE(node_of(p, "peer-none")->active);

  // Without an identify exchange there is neither agent version nor name.
  const auto* quiet = peer_of(p, "peer-a2");
  ASSERT_NE(quiet, nullptr);
  EXPECT_EQ(quiet->agent_version, std::nullopt);
  EXPECT_EQ(quiet->node_name, std::nullopt);
  EXPECT_EQ(peer_of(p, "peer-lo")->node_name, "Local");

  // One entry's bytes: members in name order, absent values null.
  EXPECT_EQ(json::encode(*peer_of(p, "peer-lo")),
            R"x({"active":true,"agent_version":"tesmir/9.5.0 (Local)","chain_day":null,"chain_id_prefix":null,)x"
            R"x("connected_since":130,"connection_count":1,"last_seen":131,"multiaddr":"/ip4/127.0.0.1/tcp/4003",)x"
            R"x("node_name":"Local","peer_id":"peer-lo","protocol_version":"/tesmir/1","remote_ip":"127.0.0.1"})x");
}

TEST_F(RpcNodeChainPeers, NetworkAndHealthReadsCountTheGroups) {
  rpc::NodeDeps cx;
  cx.db = db.get();
  cx.peers = &view.registry;
  const FixedClock clock{200};
  cx.clock = &clock;
  EXPECT_EQ(rpc::get_network_info(cx).distinct_peers, 2u);
  const rpc::NodeHealth h = rpc::get_node_health(cx);
  EXPECT_EQ(h.distinct_nodes, 2u);
  EXPECT_EQ(h.connection_count, registry->total_connections());
  // Four openings and one close, all in the registry's log.
  EXPECT_EQ(h.churn_establishes, 4u);
  EXPECT_EQ(h.churn_closes, 1u);
}

}  // namespace node_chain_peers_cases
}  // namespace
}  // namespace tesmir::node

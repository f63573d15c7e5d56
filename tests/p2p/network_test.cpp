// Two networks on 127.0.0.1: one publishes, the other's node queue receives; a network of
// another chain is banned on its identify record.
#include "p2p/network.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/temp_dir.hpp"

namespace tesmir::p2p {
namespace {

struct Node {
  Node(asio::io_context& io, const Bytes32& root, const std::filesystem::path& dir, std::vector<std::string> bootstrap) {
    NetworkConfig cfg;
    cfg.listen_addr = "/ip4/127.0.0.1/tcp/0";
    cfg.genesis_params_root = root;
    cfg.data_dir = dir;
    cfg.bootstrap = std::move(bootstrap);
    auto g = make_channel<P2pMessage>(kGossipQueue);
    auto c = make_channel<PeerCommand>(kCommandQueue);
    gossip_tx = std::move(g.sender);
    command_tx = std::move(c.sender);
    auto built = build_network(asio::make_strand(io), cfg, NodeChannels{std::move(g.receiver), std::move(c.receiver)},
                               [](const char*) -> const char* { return nullptr; });
    EXPECT_TRUE(built) << (built ? "" : built.error());
    if (!built) return;
    handles = std::move(built->handles);
    network = built->network;
    spawn_network_loop(built->network);
  }
  std::string address() const { return handles.listen_addrs.at(0) + "/p2p/" + handles.local_peer_id; }
  std::shared_ptr<P2pNetwork> network;
  Sender<P2pMessage> gossip_tx;
  Sender<PeerCommand> command_tx;
  P2pHandles handles;
};

Bytes32 root_of(std::uint8_t b) {
  Bytes32 r{};
  r.fill(b);
  return r;
}

template <class F>
bool network_eventually(F&& f, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

TEST(NetworkOnLoopback, GossipFromOneNodeReachesTheOther) {
  test::TempDir da(test::kMemoryBacked), db(test::kMemoryBacked);
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  std::optional<Node> a, b;
  // Each node is made on the context's thread; the promise hands it to this one.
  std::promise<void> made_a;
  asio::post(io, [&] {
    a.emplace(io, root_of(1), da.path, std::vector<std::string>{});
    made_a.set_value();
  });
  made_a.get_future().wait();
  std::promise<void> made;
  asio::post(io, [&] {
    b.emplace(io, root_of(1), db.path, std::vector<std::string>{a->address()});
    made.set_value();
  });
  made.get_future().wait();
  // Both see a connection, then the mesh forms; the first publish may need its retries.
  ASSERT_TRUE(network_eventually([&] { return a->handles.established_connections->load() > 0 && b->handles.established_connections->load() > 0; }));
  std::optional<InboundGossip> got;
  const Bytes payload = {1, 0, 9, 9, 9};
  ASSERT_TRUE(network_eventually([&] {
    P2pMessage m = NewVertex{payload};
    (void)a->gossip_tx.try_send(m);
    for (int i = 0; i < 50 && !got; ++i) {
      got = b->handles.inbound_rx.try_receive();
      if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return got.has_value();
  }, std::chrono::seconds(40)));
  EXPECT_EQ(std::get<NewVertex>(got->message).payload, payload);
  ASSERT_TRUE(got->source);
  EXPECT_EQ(got->source->to_text(), a->handles.local_peer_id);
  // B remembers A in its peer store and its registry.
  EXPECT_FALSE(b->handles.registry->snapshot().empty());
  // Both networks end while the context runs; then the context runs out of work by itself.
  EXPECT_TRUE(stop_network(std::move(a->network)));
  EXPECT_TRUE(stop_network(std::move(b->network)));
  guard.reset();
  t.join();
}

TEST(NetworkOnLoopback, AnotherGenesisIsBanned) {
  test::TempDir da(test::kMemoryBacked), db(test::kMemoryBacked);
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  std::optional<Node> a, b;
  std::promise<void> made_a;
  asio::post(io, [&] {
    a.emplace(io, root_of(1), da.path, std::vector<std::string>{});
    made_a.set_value();
  });
  made_a.get_future().wait();
  std::promise<void> made_b;
  asio::post(io, [&] {
    b.emplace(io, root_of(2), db.path, std::vector<std::string>{a->address()});
    made_b.set_value();
  });
  made_b.get_future().wait();
  // A bans B on B's identify record: its registry keeps B's foreign chain tag, and B stays out.
  ASSERT_TRUE(network_eventually([&] {
    for (const auto& e : a->handles.registry->snapshot()) {
      if (e.chain_id_prefix == std::string(16, '0').replace(0, 16, "0202020202020202") && !e.active) return true;
    }
    return false;
  }));
  // Both networks end while the context runs; then the context runs out of work by itself.
  EXPECT_TRUE(stop_network(std::move(a->network)));
  EXPECT_TRUE(stop_network(std::move(b->network)));
  guard.reset();
  t.join();
}

}  // namespace
}  // namespace tesmir::p2p

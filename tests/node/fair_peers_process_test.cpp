// The running node against hostile crowds that cost their makers little: identities renewed
// for every connection the node cuts, and a table kept full from 256 loopback addresses. The
// honest peers are on 127.0.0.1, the crowds on other addresses of 127.0.0.0/8. Every wait is
// bounded; what is asserted is an outcome (a slot kept, a log size), never a speed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "node/crowd_node.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;
using p2p::hostile::HostileClient;


bool connected_to(HostileClient& c, const libp2p::PeerId& node) {
  return p2p::hostile::on(c.io, [&] { return c.swarm->is_connected(node); });
}

// A resident honest peer that identified and then stays quiet, and a crowd of 256 identified
// peers on 256 addresses that keeps the table full, dialling again with a fresh identity
// whenever the node cuts one. Every source holds one slot, so the old tie (the one idle
// longest) fell on the resident; it keeps its slot now, and newcomers still get in.
TEST(FairSlotsPeersProcess, AQuietResidentKeepsItsSlotWhileAHostileCrowdFillsTheTable) {
  CrowdNode node("fair-peers-resident");
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;

  HostileClient resident(node.names);
  ASSERT_TRUE(resident.connect(node.address()));
  bool settled = false;
  for (auto until = std::chrono::steady_clock::now() + 15s; !settled && std::chrono::steady_clock::now() < until;) {
    node.child->pump(100);
    settled = node.identified(resident.id);
  }
  ASSERT_TRUE(settled) << "the resident was not identified";

  constexpr int kDialers = 8, kEach = 32;
  std::vector<std::unique_ptr<HostileClient>> dialers;
  for (int d = 0; d < kDialers; ++d) dialers.push_back(std::make_unique<HostileClient>(node.names));
  std::atomic<bool> crowding{true};
  std::vector<std::atomic<int>> open(kDialers);
  std::vector<std::thread> crowd;
  for (int d = 0; d < kDialers; ++d) {
    crowd.emplace_back([&, d] {
      HostileClient& c = *dialers[d];
      int opened = 0, next = 0;
      while (crowding) {
        open[d] = opened - static_cast<int>(c.identified_closed());
        if (open[d] >= kEach) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        const std::string ip = "127.0." + std::to_string(10 + d) + "." + std::to_string(1 + next++ % kEach);
        auto fresh = std::make_shared<const libp2p::IdentityKey>(*libp2p::IdentityKey::generate());
        opened += c.connect_identified_as(node.address(), ip, std::move(fresh), node.names.protocol_version);
      }
    });
  }
  const auto crowd_size = [&] {
    int n = 0;
    for (const auto& o : open) n += o.load();
    return n;
  };
  std::string peers;
  for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
    node.child->pump(200);
    peers = node.peers();
    if (peers.find(R"({"connection_count":256,)") != std::string::npos) break;
  }
  ASSERT_NE(peers.find(R"({"connection_count":256,)"), std::string::npos) << peers.substr(0, 300);

  // Newcomers from 127.0.0.1, one after another: each is identified within 15 s.
  constexpr int kNewcomers = 6;
  int admitted = 0;
  for (int i = 0; i < kNewcomers; ++i) {
    std::this_thread::sleep_for(3s);
    HostileClient newcomer(node.names);
    bool in = false, connected = false;
    for (auto until = std::chrono::steady_clock::now() + 15s; !in && std::chrono::steady_clock::now() < until;) {
      if (!connected) connected = newcomer.connect(node.address());
      node.child->pump(100);
      in = connected && node.identified(newcomer.id);
    }
    admitted += in;
    EXPECT_TRUE(connected_to(resident, *node.id)) << "the resident lost its slot to newcomer " << i;
  }
  EXPECT_EQ(admitted, kNewcomers);
  // The crowd was there throughout: the newcomers took its slots, not free ones.
  EXPECT_GE(crowd_size(), kDialers * kEach - 16);
  EXPECT_TRUE(connected_to(resident, *node.id));
  EXPECT_TRUE(node.identified(resident.id));
  crowding = false;
  for (auto& t : crowd) t.join();
}

// A minute of peers the node cuts, each coming back at once under a new identity: peers that
// say they are on another chain (banned on their identify answer), from 200 addresses, and
// peers that gossip undecodable vertices until their rejected-vertex budget is spent. At the
// default filter the log grows by less than 100 KB, and what was held back is summarised.
TEST(LogBudgetProcess, AMinuteOfIdentityRenewingPeersGrowsTheLogByLessThan100KB) {
  CrowdNode node("log-budget-renewing");
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  node.child->pump_for(500);
  const std::size_t before = node.child->out.size();

  const std::string elsewhere = node.other_chain_protocol();
  ASSERT_FALSE(elsewhere.empty()) << node.names.protocol_version;

  std::atomic<bool> running{true};
  std::atomic<int> other_chain{0}, junk_identities{0};
  std::atomic<std::uint64_t> junk_sent{0};
  std::vector<std::thread> renewing;
  for (int t = 0; t < 2; ++t) {
    renewing.emplace_back([&, t] {
      HostileClient c(node.names);
      for (int i = 0; running; ++i) {
        auto fresh = std::make_shared<const libp2p::IdentityKey>(*libp2p::IdentityKey::generate());
        const std::string ip = "127.0." + std::to_string(3 + t) + "." + std::to_string(1 + i % 100);
        other_chain += c.connect_identified_as(node.address(), ip, std::move(fresh), elsewhere);
      }
    });
  }
  renewing.emplace_back([&] {
    std::uint64_t n = 0;
    while (running) {
      HostileClient c(node.names);
      if (!c.connect(node.address()) || !c.open_gossip(*node.id)) continue;
      ++junk_identities;
      auto sub = c.subscribe_frame();
      junk_sent += c.write_frames([&]() -> std::optional<std::vector<std::uint8_t>> {
        if (!sub.empty()) return std::exchange(sub, {});
        if (!running) return std::nullopt;
        Bytes junk{0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
        ++n;
        std::memcpy(junk.data() + 2, &n, 8);
        return c.message_frame(p2p::encode_message(p2p::NewVertex{junk}));
      }, std::chrono::steady_clock::now() + 3s);
    }
  });
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) node.child->pump(50);
  running = false;
  for (auto& t : renewing) t.join();
  node.child->pump_for(3000);  // what the node still makes of the last of them
  const std::size_t grown = node.child->out.size() - before;
  std::printf("%d other-chain identities, %d junk identities (%llu junk vertices) grew the log by %zu bytes\n",
              other_chain.load(), junk_identities.load(), static_cast<unsigned long long>(junk_sent.load()), grown);
  EXPECT_GT(other_chain.load(), 200);
  EXPECT_GT(junk_identities.load(), 3);
  EXPECT_LT(grown, 100u * 1000) << node.child->out.substr(before, 4000);
  EXPECT_NE(node.child->out.find("log lines caused by outside input suppressed", before), std::string::npos);
  EXPECT_NE(node.child->out.find("peer is on a different genesis", before), std::string::npos);
}

}  // namespace
}  // namespace tesmir::node::test

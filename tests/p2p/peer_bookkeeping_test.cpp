#include <gtest/gtest.h>

#include <set>

#include <fstream>
#include <sstream>

#include "p2p/peer_registry.hpp"
#include "p2p/peer_store.hpp"
#include "support/temp_dir.hpp"

namespace tesmir::p2p {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void spill(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}
bool ends_in_p2p(std::string_view a) { return a.find("/p2p/") != std::string_view::npos; }

TEST(PeerStore, LoadsLinesSkipsMalformedOnesAndWritesSorted) {
  test::TempDir dir(test::kMemoryBacked);
  spill(dir.path / "peers.jsonl",
        "{\"multiaddr\":\"/ip4/1.1.1.1/tcp/1/p2p/b\",\"last_seen\":5}\n"
        "[\"/ip4/2.2.2.2/tcp/2/p2p/a\",7]\r\n"
        "  {\"last_seen\":9,\"multiaddr\":\"/ip4/1.1.1.1/tcp/1/p2p/b\",\"extra\":1}  \n"
        "{\"multiaddr\":\"/x\"}\n"
        "{\"multiaddr\":\"/y\",\"last_seen\":1} trailing\n"
        "{\"multiaddr\":\"/z\",\"last_seen\":-1}\n"
        "[\"/w\",1,2]\n"
        "\n");
  auto store = PeerStore::load(dir.path, ends_in_p2p);
  ASSERT_EQ(store.size(), 2u);
  auto l = store.list();
  EXPECT_EQ(l[0].multiaddr, "/ip4/1.1.1.1/tcp/1/p2p/b");  // the later line won: 9
  EXPECT_EQ(l[0].last_seen, 9u);
  store.upsert("/ip4/2.2.2.2/tcp/2/p2p/a", 3);  // an older time lowers it
  store.flush();
  EXPECT_EQ(slurp(dir.path / "peers.jsonl"),
            "{\"multiaddr\":\"/ip4/1.1.1.1/tcp/1/p2p/b\",\"last_seen\":9}\n"
            "{\"multiaddr\":\"/ip4/2.2.2.2/tcp/2/p2p/a\",\"last_seen\":3}\n");
}

TEST(PeerStore, EmptyStorePersistsAsOneNewline) {
  test::TempDir dir(test::kMemoryBacked);
  auto store = PeerStore::load(dir.path, ends_in_p2p);
  EXPECT_EQ(store.render(), "\n");
  spill(dir.path / "peers.jsonl", "\n");
  EXPECT_EQ(PeerStore::load(dir.path, ends_in_p2p).size(), 0u);
}

TEST(PeerStore, ThreeHundredLinesThenOneUpsertKeepTheNewest256) {
  for (bool new_address : {true, false}) {
    test::TempDir dir(test::kMemoryBacked);
    std::string text;
    for (int i = 0; i < 300; ++i) text += "{\"multiaddr\":\"/ip4/10.0.0.1/tcp/" + std::to_string(i) + "/p2p/p\",\"last_seen\":" + std::to_string(1000 + i) + "}\n";
    spill(dir.path / "peers.jsonl", text);
    auto store = PeerStore::load(dir.path, ends_in_p2p);
    EXPECT_EQ(store.size(), 300u);  // loading evicts nothing
    store.upsert(new_address ? "/ip4/9.9.9.9/tcp/1/p2p/q" : "/ip4/10.0.0.1/tcp/0/p2p/p", 5000);
    store.flush();
    EXPECT_EQ(store.size(), 256u);
    const auto l = store.list();
    EXPECT_EQ(l.front().last_seen, 5000u);
    // The upserted record and the 255 newest of the file.
    EXPECT_EQ(l.back().last_seen, 1000u + 300 - 255);
    auto reread = PeerStore::load(dir.path, ends_in_p2p);
    EXPECT_EQ(reread.size(), 256u);
    const std::string file = slurp(dir.path / "peers.jsonl");
    std::vector<std::string> lines;
    std::stringstream ss(file);
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
  }
}

TEST(PeerStore, MergeRules) {
  test::TempDir dir(test::kMemoryBacked);
  auto store = PeerStore::load(dir.path, ends_in_p2p);
  store.upsert("/ip4/1.1.1.1/tcp/1/p2p/own", 100);
  store.flush();
  // Not newer: no change, nothing to write.
  std::filesystem::remove(dir.path / "peers.jsonl");
  store.merge(std::vector<PeerRecord>{{"/ip4/1.1.1.1/tcp/1/p2p/own", 100}}, 1000);
  EXPECT_FALSE(store.dirty());
  store.flush();
  EXPECT_FALSE(std::filesystem::exists(dir.path / "peers.jsonl"));
  // Dated in the future: stored at now. Not dialable: dropped.
  store.merge(std::vector<PeerRecord>{{"/ip4/2.2.2.2/tcp/2/p2p/g", 99999}, {"/ip4/3.3.3.3/tcp/3", 500}, {"junk", 1}}, 1000);
  auto l = store.list();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].multiaddr, "/ip4/2.2.2.2/tcp/2/p2p/g");
  EXPECT_EQ(l[0].last_seen, 1000u);
}

TEST(PeerStore, GossipNeverDisplacesOwnPeers) {
  test::TempDir dir(test::kMemoryBacked);
  auto store = PeerStore::load(dir.path, ends_in_p2p);
  for (int i = 0; i < 200; ++i) store.upsert("/ip4/10.0.0.1/tcp/" + std::to_string(i) + "/p2p/own", 10);
  std::vector<PeerRecord> flood;
  for (int i = 0; i < 300; ++i) flood.push_back({"/ip4/66.6.6.6/tcp/" + std::to_string(i) + "/p2p/evil", 1000});
  store.merge(flood, 1000);
  EXPECT_EQ(store.size(), 256u);
  std::size_t own = 0;
  for (const auto& r : store.list()) own += r.multiaddr.ends_with("/p2p/own");
  EXPECT_EQ(own, 200u);
}

TEST(PeerStore, AFailedRewriteKeepsTheOldFile) {
  test::TempDir dir(test::kMemoryBacked);
  auto store = PeerStore::load(dir.path, ends_in_p2p);
  store.upsert("/ip4/1.1.1.1/tcp/1/p2p/a", 1);
  store.flush();
  const std::string before = slurp(dir.path / "peers.jsonl");
  // A directory that refuses new files: the temporary file cannot be made, the list stays.
  std::filesystem::permissions(dir.path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  store.upsert("/ip4/2.2.2.2/tcp/2/p2p/b", 2);
  store.flush();
  std::filesystem::permissions(dir.path, std::filesystem::perms::owner_all);
  if (::geteuid() != 0) {
    EXPECT_EQ(slurp(dir.path / "peers.jsonl"), before);
  }
  EXPECT_EQ(store.size(), 2u);
}

TEST(PeerRegistry, ConnectionsAndChurn) {
  PeerRegistry reg;
  reg.record_established("A", "/ip4/5.5.5.5/tcp/1/p2p/A", remote_ip_of("/ip4/5.5.5.5/tcp/1"), 100);
  reg.record_established("A", "/ip4/5.5.5.5/tcp/2/p2p/A", remote_ip_of("/ip4/5.5.5.5/tcp/2"), 110);
  auto e = reg.snapshot().at(0);
  EXPECT_EQ(e.connection_count, 2u);
  EXPECT_EQ(e.connected_since, 100u);
  reg.record_closed("A", 120);
  e = reg.snapshot().at(0);
  EXPECT_TRUE(e.active);
  EXPECT_EQ(e.connected_since, 100u);
  reg.record_closed("A", 130);
  e = reg.snapshot().at(0);
  EXPECT_FALSE(e.active);
  EXPECT_EQ(e.connected_since, std::nullopt);
  reg.record_closed("nobody", 131);  // an event, no entry
  EXPECT_EQ(reg.snapshot().size(), 1u);
  EXPECT_EQ(reg.churn().size(), 5u);
  reg.record_identify("ghost", "p", "a", 140);
  EXPECT_EQ(reg.snapshot().size(), 1u);
  // DNS address: the IP stays as it was.
  reg.record_established("A", "/dns4/x.example/tcp/1/p2p/A", remote_ip_of("/dns4/x.example/tcp/1"), 150);
  EXPECT_EQ(reg.snapshot().at(0).remote_ip, "5.5.5.5");
  EXPECT_EQ(reg.snapshot().at(0).chain_day, std::nullopt);
}

TEST(PeerRegistry, ChurnWindowAndBound) {
  PeerRegistry reg;
  reg.record_established("A", "a", std::nullopt, 1000);
  reg.record_closed("A", 1000 + kChurnWindowSeconds);
  EXPECT_EQ(reg.churn().size(), 2u);
  reg.record_established("A", "a", std::nullopt, 1000 + kChurnWindowSeconds + 1);
  EXPECT_EQ(reg.churn().size(), 2u);  // the first, now 21,601 s old, is gone
  PeerRegistry many;
  for (std::size_t i = 0; i < kMaxChurnEvents + 1; ++i) many.record_closed("x", 50);
  EXPECT_EQ(many.churn().size(), kMaxChurnEvents);
}

TEST(PeerRegistry, GroupsByPublicIp) {
  PeerRegistry reg;
  reg.record_established("P1", "m1", std::string("8.8.8.8"), 10);
  reg.record_established("P2", "m2", std::string("8.8.8.8"), 20);
  reg.record_established("P3", "m3", std::string("8.8.8.8"), 30);
  reg.record_identify("P2", "/tesmir/1.0.0/x", "tesmir/9.5.0 (Two)", 31);
  reg.record_closed("P1", 40);
  reg.record_closed("P3", 41);
  reg.record_established("L1", "l1", std::string("127.0.0.1"), 5);
  reg.record_established("L2", "l2", std::string("127.0.0.1"), 6);
  const auto nodes = reg.peers_by_ip();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].peer_ids, (std::vector<std::string>{"P2", "P3", "P1"}));
  EXPECT_EQ(nodes[0].connection_count, 1u);
  EXPECT_TRUE(nodes[0].active);
  EXPECT_EQ(nodes[0].connected_since, 20u);
  EXPECT_EQ(nodes[0].node_name, "Two");
  EXPECT_EQ(nodes[0].last_seen, 41u);
  EXPECT_EQ(nodes[1].peer_id, "L2");
  EXPECT_EQ(nodes[2].peer_id, "L1");
  EXPECT_EQ(reg.total_connections(), 3u);
}

// The registry keeps every connected peer and a bounded number of others: past the bound the
// peer seen longest ago and not connected goes.
TEST(NetworkMendsRegistry, BoundedByDroppingThePeerSeenLongestAgoAndNeverAConnectedOne) {
  PeerRegistry reg(4);
  reg.record_established("old-connected", "m", std::nullopt, 1);
  reg.record_established("gone-early", "m", std::nullopt, 2);
  reg.record_closed("gone-early", 3);
  reg.record_established("gone-late", "m", std::nullopt, 4);
  reg.record_closed("gone-late", 5);
  reg.record_established("live", "m", std::nullopt, 6);
  reg.record_established("newcomer", "m", std::nullopt, 7);
  const auto ids = [&] {
    std::set<std::string> out;
    for (const auto& e : reg.snapshot()) out.insert(e.peer_id);
    return out;
  };
  EXPECT_EQ(ids(), (std::set<std::string>{"old-connected", "gone-late", "live", "newcomer"}));
  // A peer already known is updated in place; nobody goes.
  reg.record_established("gone-late", "m", std::nullopt, 8);
  EXPECT_EQ(reg.size(), 4u);
  // With every entry connected the bound waits for them (connections have a bound of their own).
  reg.record_established("fifth", "m", std::nullopt, 9);
  EXPECT_EQ(reg.size(), 5u);
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "churn-" + std::to_string(i);
    reg.record_established(id, "m", std::nullopt, 10 + static_cast<std::uint64_t>(i));
    reg.record_closed(id, 10 + static_cast<std::uint64_t>(i));
  }
  EXPECT_LE(reg.size(), 6u);
  EXPECT_TRUE(ids().contains("old-connected"));
}

}  // namespace
}  // namespace tesmir::p2p

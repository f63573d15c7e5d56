// The network loop's bookkeeping without sockets: a recording set of ports stands in for the
// swarm and the node's queues.
#include "p2p/network_state.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

#include "p2p/libp2p/keys.hpp"
#include "support/temp_dir.hpp"

namespace tesmir::p2p {
namespace {

using libp2p::Multiaddr;
using libp2p::PeerId;

PeerId peer(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return PeerId::from_public_key(libp2p::IdentityKey::from_seed(seed)->public_key());
}

const LocalTags kTags{"0011223344556677", "aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb"};
std::string pv(std::string_view chain, std::string_view kinds = "aaaaaaaaaaaaaaaa", std::string_view cons = "bbbbbbbbbbbbbbbb") {
  return "/tesmir/1.0.0/" + std::string(chain) + "/" + std::string(kinds) + "/" + std::string(cons);
}

struct Recorder {
  std::size_t queue_room = 1000;
  bool queue_closed = false;
  std::vector<InboundGossip> queued;
  int signals = 0;
  std::vector<std::string> dials;
  std::vector<PeerId> closed, kad_removed, blacklisted;
  std::vector<std::pair<PeerId, std::string>> kad_added;
  std::vector<Bytes> published;
  std::optional<std::string> publish_error;

  NetworkPorts ports() {
    NetworkPorts p;
    p.offer_inbound = [this](InboundGossip& g) {
      if (queue_closed) return OfferOutcome::Closed;
      if (queued.size() >= queue_room) return OfferOutcome::Full;
      queued.push_back(std::move(g));
      return OfferOutcome::Queued;
    };
    p.signal_connected = [this] { ++signals; };
    p.dial = [this](const Multiaddr& a) -> libp2p::Expected<void> {
      dials.push_back(a.to_string());
      return {};
    };
    p.close_peer = [this](const PeerId& id) { closed.push_back(id); };
    p.kad_add = [this](const PeerId& id, const Multiaddr& a) { kad_added.emplace_back(id, a.to_string()); };
    p.kad_remove = [this](const PeerId& id) { kad_removed.push_back(id); };
    p.gossip_blacklist = [this](const PeerId& id) { blacklisted.push_back(id); };
    p.publish = [this](const Bytes& b) {
      published.push_back(b);
      return publish_error;
    };
    p.established_connections = [] { return std::size_t{3}; };
    return p;
  }
};

class NetworkBookkeeping : public ::testing::Test {
 protected:
  NetworkState make(std::vector<SeedPeer> bootstrap = {}, bool with_store = true, bool metered = false) {
    std::optional<PeerStore> store;
    if (with_store) store = PeerStore::load(dir.path, [](std::string_view) { return true; });
    return NetworkState(kTags, std::move(bootstrap), std::move(store), registry, established, metered, rec.ports());
  }
  test::TempDir dir{test::kMemoryBacked};
  Recorder rec;
  std::shared_ptr<PeerRegistry> registry = PeerRegistry::create();
  std::shared_ptr<std::atomic<std::uint64_t>> established = std::make_shared<std::atomic<std::uint64_t>>(0);
};

TEST_F(NetworkBookkeeping, ConnectionsReachTheRegistryTheStoreAndTheNode) {
  auto net = make();
  const PeerId p = peer(1);
  net.on_connection_established(p, *Multiaddr::parse("/ip4/192.0.2.7/tcp/40000"), 100);
  const std::string addr = "/ip4/192.0.2.7/tcp/40000/p2p/" + p.to_text();
  auto snap = registry->snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].multiaddr, addr);
  EXPECT_EQ(snap[0].remote_ip, "192.0.2.7");
  EXPECT_EQ(net.peer_store()->list().at(0).multiaddr, addr);
  EXPECT_EQ(rec.signals, 1);
  EXPECT_EQ(established->load(), 3u);
  EXPECT_TRUE(net.is_connected(p));
  auto metered = make({}, false, true);
  metered.on_connection_established(peer(2), *Multiaddr::parse("/dns4/x.example/tcp/1"), 100);
  EXPECT_EQ(rec.signals, 1);
}

TEST_F(NetworkBookkeeping, IdentityTagsBanOrDisconnect) {
  const PeerId boot = peer(3);
  auto net = make({{boot, *Multiaddr::parse("/ip4/127.0.0.1/tcp/7001/p2p/" + boot.to_text())}});
  net.on_connection_established(boot, *Multiaddr::parse("/ip4/127.0.0.1/tcp/7001"), 10);
  net.on_identify(boot, pv("ffffffffffffffff"), "tesmir/9.5.0 (x)", {*Multiaddr::parse("/ip4/127.0.0.1/tcp/7001")}, 11);
  EXPECT_TRUE(net.is_banned(boot));
  EXPECT_TRUE(net.bootstrap_peers().empty());
  EXPECT_EQ(rec.blacklisted.size(), 1u);
  EXPECT_TRUE(rec.kad_added.empty());
  // The registry keeps what the peer said.
  EXPECT_EQ(registry->snapshot().at(0).chain_id_prefix, "ffffffffffffffff");
  net.on_connection_closed(boot, 0, 11);  // the ban closed its connection
  // A banned peer that comes back is closed before anything learns of it.
  const auto signals = rec.signals;
  net.on_connection_established(boot, *Multiaddr::parse("/ip4/127.0.0.1/tcp/7001"), 12);
  EXPECT_EQ(rec.signals, signals);
  EXPECT_FALSE(net.is_connected(boot));

  const PeerId other = peer(4);
  net.on_connection_established(other, *Multiaddr::parse("/ip4/127.0.0.1/tcp/7002"), 20);
  net.on_identify(other, pv(kTags.chain, "cccccccccccccccc"), "", {}, 21);
  EXPECT_FALSE(net.is_banned(other));
  EXPECT_EQ(rec.closed.back(), other);

  const PeerId good = peer(5);
  net.on_identify(good, pv(kTags.chain), "", {*Multiaddr::parse("/ip4/127.0.0.1/tcp/7003")}, 30);
  ASSERT_EQ(rec.kad_added.size(), 1u);
  EXPECT_EQ(rec.kad_added[0].second, "/ip4/127.0.0.1/tcp/7003");
}

TEST_F(NetworkBookkeeping, InboundGossipKeepsItsOrderThroughTheOverflowBuffer) {
  auto net = make();
  rec.queue_room = 0;
  const PeerId src = peer(6);
  auto vertex = [](std::uint8_t b) { return encode_message(NewVertex{Bytes{b}}); };
  net.on_gossip(src, vertex(1), 1);
  rec.queue_room = 10;  // room appears, but the next one must not overtake the held one
  net.on_gossip(src, vertex(2), 1);
  EXPECT_TRUE(rec.queued.empty());
  EXPECT_TRUE(net.drain_one_held());
  EXPECT_TRUE(net.drain_one_held());
  ASSERT_EQ(rec.queued.size(), 2u);
  EXPECT_EQ(std::get<NewVertex>(rec.queued[0].message).payload, Bytes{1});
  EXPECT_EQ(std::get<NewVertex>(rec.queued[1].message).payload, Bytes{2});
  EXPECT_EQ(rec.queued[0].source, src);

  rec.queue_room = 0;
  rec.queued.clear();
  for (std::size_t i = 0; i < kHeldLimit + 4; ++i) net.on_gossip(src, vertex(3), 1);
  EXPECT_EQ(net.held_size(), kHeldLimit);
  EXPECT_EQ(net.dropped_total(), 4u);
  // Undecodable data and peer exchanges never reach the node.
  net.on_gossip(src, Bytes{7, 0, 0, 0}, 1);
  net.on_gossip(src, encode_message(PeerExchange{Bytes{1, 2, 3}}), 1);
  EXPECT_EQ(net.held_size(), kHeldLimit);
  rec.queue_closed = true;
  EXPECT_TRUE(net.drain_one_held());
  EXPECT_FALSE(net.has_held());
}

// One peer floods while the node is slow: the buffer in front of the node's queue is full of
// its messages, yet every one an honest peer sends in between still reaches the node, in its
// order; the identities of one address group share one place in the turn.
TEST_F(NetworkBookkeeping, FairPeersAnHonestPeersMessagesPassAnotherPeersFlood) {
  auto net = make();
  rec.queue_room = 0;
  const PeerId honest = peer(7);
  auto vertex = [](std::uint32_t n) {
    Bytes b(4);
    std::memcpy(b.data(), &n, 4);
    return encode_message(NewVertex{b});
  };
  std::uint32_t spam = 0;
  for (std::uint32_t i = 0; i < 20; ++i) {
    // A new identity for every few messages, all from one address group.
    for (int k = 0; k < 300; ++k) {
      const PeerId spammer = peer(static_cast<std::uint8_t>(100 + (spam / 64) % 100));
      net.on_gossip(spammer, vertex(1000000 + spam++), 1, "127.0.0.66");
    }
    net.on_gossip(honest, vertex(i), 1);
    // The node takes a few between the bursts.
    rec.queue_room += 3;
    for (int k = 0; k < 3; ++k) net.drain_one_held();
  }
  EXPECT_GE(net.held_size(), kHeldLimit - 3);  // full, but for the node's last three
  EXPECT_GT(net.dropped_total(), 4000u);
  rec.queue_room = 1u << 20;
  while (net.drain_one_held()) {
  }
  std::vector<std::uint32_t> from_honest;
  for (const auto& g : rec.queued) {
    if (g.source != honest) continue;
    std::uint32_t n = 0;
    std::memcpy(&n, std::get<NewVertex>(g.message).payload.data(), 4);
    from_honest.push_back(n);
  }
  std::vector<std::uint32_t> all(20);
  for (std::uint32_t i = 0; i < 20; ++i) all[i] = i;
  EXPECT_EQ(from_honest, all);
}

TEST_F(NetworkBookkeeping, PeerExchangeMergesAndPublishes) {
  auto net = make();
  net.publish_peer_exchange();
  EXPECT_TRUE(rec.published.empty());  // nothing to tell yet
  const std::vector<PeerRecord> heard = {{"/ip4/10.0.0.1/tcp/1/p2p/" + peer(7).to_text(), 100},
                                         {"/ip4/10.0.0.2/tcp/1/p2p/" + peer(8).to_text(), 200}};
  net.on_gossip(peer(9), encode_message(PeerExchange{encode_peer_gossip(heard)}), 1000);
  net.publish_peer_exchange();
  ASSERT_EQ(rec.published.size(), 1u);
  auto m = decode_message(rec.published[0]);
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(std::holds_alternative<PeerExchange>(*m));
  auto list = decode_peer_gossip(std::get<PeerExchange>(*m).payload);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->peers.size(), 2u);
  EXPECT_EQ(list->peers[0].last_seen, 200u);  // newest first
}

TEST_F(NetworkBookkeeping, BootstrapRedialBacksOffAndResetsOnConnection) {
  const PeerId boot = peer(10);
  const std::string addr = "/ip4/127.0.0.1/tcp/7010/p2p/" + boot.to_text();
  auto net = make({{boot, *Multiaddr::parse(addr)}}, false);
  net.redial_bootstrap_peers(1000);
  ASSERT_EQ(rec.dials.size(), 1u);
  EXPECT_EQ(net.redial_state(boot)->attempt, 1u);
  EXPECT_EQ(net.redial_state(boot)->next_retry_at, 1015u);
  net.redial_bootstrap_peers(1014);
  EXPECT_EQ(rec.dials.size(), 1u);
  net.redial_bootstrap_peers(1015);
  EXPECT_EQ(rec.dials.size(), 2u);
  EXPECT_EQ(net.redial_state(boot)->next_retry_at, 1045u);  // 30 s after
  net.on_connection_established(boot, *Multiaddr::parse("/ip4/127.0.0.1/tcp/7010"), 1050);
  EXPECT_EQ(net.redial_state(boot)->attempt, 0u);
  net.redial_bootstrap_peers(2000);
  EXPECT_EQ(rec.dials.size(), 2u);  // connected: not redialled
  net.on_connection_established(boot, *Multiaddr::parse("/ip4/127.0.0.1/tcp/7010"), 1051);
  net.on_connection_closed(boot, 1, 1052);
  EXPECT_TRUE(net.is_connected(boot));
  net.on_connection_closed(boot, 0, 1053);
  EXPECT_FALSE(net.is_connected(boot));
  net.redial_bootstrap_peers(1054);
  EXPECT_EQ(rec.dials.size(), 3u);
  net.ban_peer(boot, "test");
  net.redial_bootstrap_peers(99999);
  EXPECT_EQ(rec.dials.size(), 3u);
}

class NetworkMendsBans : public NetworkBookkeeping {};

// Bans are bounded: past the bound the oldest ban of a peer with no connection open is
// forgotten (and lifted in the router), and a connected peer's ban always stays.
TEST_F(NetworkMendsBans, BoundedByTheOldestBanOfAPeerNotConnected) {
  std::set<PeerId> open;
  std::vector<PeerId> lifted;
  auto ports = rec.ports();
  ports.peer_connected = [&](const PeerId& p) { return open.contains(p); };
  ports.gossip_unblacklist = [&](const PeerId& p) { lifted.push_back(p); };
  NetworkState net(kTags, {}, std::nullopt, registry, established, false, ports);
  net.set_ban_bound(3);
  open.insert(peer(1));  // its connection is still being closed
  for (std::uint8_t n = 1; n <= 6; ++n) net.ban_peer(peer(n), "test");
  EXPECT_EQ(net.banned_count(), 3u);
  EXPECT_TRUE(net.is_banned(peer(1)));
  EXPECT_FALSE(net.is_banned(peer(2)));
  EXPECT_TRUE(net.is_banned(peer(5)));
  EXPECT_TRUE(net.is_banned(peer(6)));
  EXPECT_EQ(lifted, (std::vector<PeerId>{peer(2), peer(3), peer(4)}));
  EXPECT_EQ(rec.blacklisted.size(), 6u);
}

// A peer's flood of undecodable gossip is summarised only where its lines would have been
// written: at the info level they never are, and nothing is said of them.
class NetworkMendsLog : public NetworkBookkeeping {};

// The default logger writes bare messages into `out` at `level` until the capture ends.
struct CapturedLog {
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();
  explicit CapturedLog(spdlog::level::level_enum level = spdlog::level::info) { at(level); }
  ~CapturedLog() { spdlog::set_default_logger(previous); }
  void at(spdlog::level::level_enum level) {
    auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    logger->set_level(level);
    logger->set_pattern("%v");
    spdlog::set_default_logger(logger);
    out.str("");
  }
};

TEST_F(NetworkMendsLog, SuppressedLinesAreSummarisedOnlyAtALevelThatWritesThem) {
  CapturedLog log;
  auto& out = log.out;
  for (const auto level : {spdlog::level::info, spdlog::level::debug}) {
    log.at(level);
    auto net = make();
    net.set_log_budget(std::make_shared<LogBudget>(LogBudgetSettings{.lines_per_source = 2, .window = std::chrono::seconds(1)}));
    for (int i = 0; i < 50; ++i) net.on_gossip(peer(4), Bytes{7, 0, 0, 0}, 1);
    net.log_suppressed(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    const std::string text = out.str();
    const bool summarised = text.find("log lines caused by outside input suppressed suppressed=48 ") !=
                            std::string::npos;
    EXPECT_EQ(summarised, level == spdlog::level::debug) << text;
  }
}

// The identify field a refusal line quotes is the peer's own and can be as long as the identify
// message: each refusal kind shows a bounded prefix of it, and an honest peer's short one whole.
TEST_F(NetworkMendsLog, RefusalLinesShowABoundedPrefixOfThePeersVersion) {
  CapturedLog log;
  auto& out = log.out;
  const std::string tail(60'000, 'z');
  const struct {
    std::string version;
    std::string_view line;
  } refusals[] = {
      {pv("ffffffffffffffff") + tail, "different genesis"},
      {pv(kTags.chain, "cccccccccccccccc") + tail, "message-kind schema"},
      {pv(kTags.chain, kTags.kinds, "dddddddddddddddd") + tail, "consensus constants"},
  };
  auto net = make();
  std::uint8_t n = 10;
  for (const auto& r : refusals) {
    out.str("");
    const PeerId p = peer(n++);
    net.on_connection_established(p, *Multiaddr::parse("/ip4/127.0.0.2/tcp/7100"), 1);
    net.on_identify(p, r.version, "", {}, 2);
    const std::string text = out.str();
    EXPECT_NE(text.find(r.line), std::string::npos) << text.substr(0, 300);
    EXPECT_NE(text.find("(" + std::to_string(r.version.size()) + " bytes)"), std::string::npos);
    EXPECT_LT(text.size(), 1500u) << r.line;
  }
  out.str("");
  const PeerId honest = peer(n);
  net.on_connection_established(honest, *Multiaddr::parse("/ip4/127.0.0.1/tcp/7101"), 3);
  net.on_identify(honest, pv("ffffffffffffffff"), "", {}, 4);
  EXPECT_NE(out.str().find("protocol_version=" + pv("ffffffffffffffff") + "\n"), std::string::npos) << out.str();
}

// A link the keep-alive closed is told at the default level, naming the peer and the silence,
// once a close and within the peer's share of lines; a close for another reason is not.
class PeerAgreementKeepAliveLine : public NetworkBookkeeping {};

TEST_F(PeerAgreementKeepAliveLine, AKeepAliveCloseIsOneInfoLineWithinThePeersShare) {
  CapturedLog log;
  auto net = make();
  net.set_log_budget(std::make_shared<LogBudget>(LogBudgetSettings{.lines_per_source = 2, .window = std::chrono::seconds(60)}));
  const PeerId silent = peer(21), other = peer(22);
  const std::string why = "keep-alive: nothing heard from the peer for 40 s";
  net.on_connection_closed(silent, 0, 1, why);
  net.on_connection_closed(other, 0, 2, "connection reset by peer");
  const std::string first = log.out.str();
  const std::string line = "connection closed: nothing heard for 40 s peer=" + silent.to_text();
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1) << first;
  EXPECT_NE(first.find(line + " remaining=0"), std::string::npos) << first;
  // The peer's share of lines holds the rest of a flood of closes back.
  for (int i = 0; i < 5; ++i) net.on_connection_closed(silent, 0, 3, why);
  const std::string all = log.out.str();
  std::size_t told = 0;
  for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++told;
  EXPECT_EQ(told, 2u) << all;
}

}  // namespace
}  // namespace tesmir::p2p

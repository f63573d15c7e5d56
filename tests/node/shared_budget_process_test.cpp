// The peers' shared budgets of a running node: a crowd of address groups asking for random
// vertex ids costs the network loop no received gossip and leaves an honest peer answered, and
// peers that keep asking for a back-fill, level with the node or behind it, do not keep a peer
// that is behind from its share of the answers. What a peer relays for others is not charged
// to its own share, and what a node is asked it does not pass on to be charged to it at its
// peers. Every node is the real binary near genesis on 127.0.0.1; every wait
// is bounded and waits for what the node shows; what is asserted is an outcome, never a speed.
//
// The crowd is 300 address groups asking 50 ids a second each. Each member sends the frames of
// its first eight seconds again in turn (request_crowd.hpp), which gossip takes for new ones:
// the crowd's own threads stay light enough to run beside the node on two cores. Its size and
// pace can be set for a manual run, e.g.
//   TESMIR_CROWD_GROUPS=600 TESMIR_CROWD_RATE=25 build/tests/node/node_tests --gtest_filter='SharedBudgetCrowd.*'
// which prints what the honest peer got, what the crowd sent and the node's CPU meanwhile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "core/transaction_record.hpp"
#include "node/crowd_node.hpp"
#include "node/dev_transfer.hpp"
#include "node/request_crowd.hpp"
#include "p2p/rendezvous.hpp"
#include "support/sanitizer.hpp"

namespace tesmir::node::test {
namespace {
namespace shared_budget_cases {

using namespace std::chrono_literals;
using p2p::hostile::HostileClient;
using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::int64_t kGenesis = 1789040036;

// A data directory on the development genesis with `count` transfers after it, each the only
// child of the one before; their ids in order.
struct StoredChain {
  fs::path data;
  std::vector<TxId> ids;
};
StoredChain stored_chain(const fs::path& dir, std::size_t count) {
  StoredChain out;
  const fs::path sealed = dir / "sealed";
  {
    Child c(on_loopback({node_binary(), "--data-dir", sealed.string(), "--genesis-params", kDevManifest, "--offline"}),
            era_env_at(kGenesis + 30));
    EXPECT_TRUE(c.wait_for_output("node ready", kNodeStartLimit)) << c.out << c.err;
    c.signal_when_handled(SIGTERM);
    EXPECT_EQ(c.wait(60s), 0) << c.out << c.err;
  }
  out.data = dir / "chain";
  for (const auto& t : sign_transfer_chain(sealed, out.data, count, kGenesis + 60, 10)) out.ids.push_back(t.tx.tx_id);
  EXPECT_EQ(out.ids.size(), count);
  return out;
}

std::size_t env_number(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoul(v, nullptr, 10) : fallback;
}

struct CrowdRun {
  int answered = 0;
  int asks = 0;
  double sent_per_second = 0;  // by the crowd, while the honest peer asked
  double node_cpu = 0;         // CPUs' worth the node used from the crowd's start to the last answer
  std::size_t peak_connected = 0;
  std::uint64_t sessions = 0;
  bool gate_said = false;     // the node said it dropped requests as it read them
  bool loop_behind = false;   // "received gossip dropped, the network loop is behind"
  bool queue_full = false;    // "node inbound queue saturated"
};

// Of `asks` requests for stored vertices (a different one each time, the next a second after
// the last was asked), how many the honest peer saw answered within 5 s while `groups` address
// groups each ask `rate` random ids a second. With `renew`, each member's session lasts that
// long and the next comes under a new identity, and the honest peer begins once the crowd has
// opened `sessions_first` sessions.
CrowdRun honest_answers_in_a_crowd(std::size_t groups, int rate, int asks, std::chrono::milliseconds renew = {},
                                   std::uint64_t sessions_first = 0) {
  CrowdRun run;
  TempDir tmp("shared-budget-crowd-chain");
  const StoredChain chain = stored_chain(tmp.path, static_cast<std::size_t>(asks) + 1);
  if (chain.ids.size() != static_cast<std::size_t>(asks) + 1) return run;
  CrowdNode node("shared-budget-crowd", {}, chain.data);
  if (!node.ready()) {
    ADD_FAILURE() << node.child->out << node.child->err;
    return run;
  }
  // Connected first, the honest peer is among those the node's table keeps longest.
  HonestPeer honest(node);
  if (!honest.ok()) {
    ADD_FAILURE() << "the honest peer could not open gossip";
    return run;
  }
  RequestCrowd crowd(node.names, groups, 4);
  crowd.renew_identities(renew);
  const double cpu_before = process_cpu_seconds(node.child->pid());
  const auto start = SteadyClock::now();
  crowd.start(node.address(), rate);
  const auto note_connected = [&] { run.peak_connected = std::max(run.peak_connected, crowd.connected()); };
  // The node has taken in as much of the crowd as its table holds, and says it drops what the
  // crowd asks past its share.
  const std::size_t room = std::min<std::size_t>(groups, 240);
  const std::string gate_line = "peer requests past their share dropped as they were read";
  node.pump_while([&] {
    note_connected();
    return crowd.connected() < room && SteadyClock::now() < start + tesmir::test::patient(120s);
  });
  EXPECT_GE(crowd.connected(), room) << "the crowd did not get in";
  const auto shown = SteadyClock::now();
  node.pump_while([&] {
    note_connected();
    return (node.child->out.find(gate_line) == std::string::npos || crowd.sessions() < sessions_first) &&
           SteadyClock::now() < shown + tesmir::test::patient(120s);
  });
  EXPECT_GE(crowd.sessions(), sessions_first) << "the crowd did not renew its identities so often";
  run.gate_said = node.child->out.find(gate_line) != std::string::npos;

  const auto asking = SteadyClock::now();
  const std::uint64_t sent_before = crowd.sent();
  for (int i = 0; i < asks; ++i) {
    const TxId& wanted = chain.ids[static_cast<std::size_t>(i)];
    const auto asked = SteadyClock::now();
    honest.send(p2p::RequestVertex{wanted});
    node.pump_while([&] {
      note_connected();
      return !honest.got_since(wanted, asked) && SteadyClock::now() < asked + 5s;
    });
    run.answered += honest.got_since(wanted, asked);
    ++run.asks;
    node.pump_while([&] { return SteadyClock::now() < asked + 1s; });
  }
  const auto end = SteadyClock::now();
  run.node_cpu = (process_cpu_seconds(node.child->pid()) - cpu_before) /
                 std::chrono::duration<double>(end - start).count();
  run.sent_per_second =
      static_cast<double>(crowd.sent() - sent_before) / std::chrono::duration<double>(end - asking).count();
  crowd.stop();
  run.sessions = crowd.sessions();
  node.child->pump(0);
  const std::string& log = node.child->out;
  run.loop_behind = log.find("received gossip dropped, the network loop is behind") != std::string::npos;
  run.queue_full = log.find("node inbound queue saturated") != std::string::npos;
  std::printf("%zu address groups asking %d random ids a second each (%.0f a second in all, %zu connected at most, "
              "%llu sessions): the honest peer was answered %d of %d times; the node used %.2f CPUs; received gossip "
              "dropped: %s\n",
              groups, rate, run.sent_per_second, run.peak_connected, static_cast<unsigned long long>(run.sessions),
              run.answered, run.asks, run.node_cpu,
              run.loop_behind ? "by the network loop" : run.queue_full ? "at the node's inbound queue" : "none");
  return run;
}

TEST(SharedBudgetCrowd, AnHonestPeerIsAnsweredAndNoGossipIsDroppedWhileAddressGroupsAskForRandomIds) {
  const std::size_t groups = env_number("TESMIR_CROWD_GROUPS", 300);
  const int rate = static_cast<int>(env_number("TESMIR_CROWD_RATE", 50));
  const CrowdRun run = honest_answers_in_a_crowd(groups, rate, 10);
  ASSERT_EQ(run.asks, 10);
  // The crowd asked all along, at no less than half its pace.
  EXPECT_GE(run.sent_per_second, 0.5 * static_cast<double>(groups) * rate);
  EXPECT_TRUE(run.gate_said);
  EXPECT_FALSE(run.loop_behind);
  EXPECT_FALSE(run.queue_full);
  EXPECT_GE(run.answered, 8);
}

// The same crowd re-dialling with fresh identities: each member's session lasts 2 s and the
// next comes under a new identity, so the node sees some 150 new identities a second. The honest
// peer begins once the crowd has opened 5,000 sessions, more than any table of the node keeps
// per identity, and some forty seconds in: by then the crowd's groups hold most of the node's
// records of who asks, each refilling its credit over the seconds between its asks. It is
// answered as when the crowd has only begun, at both paces.
TEST(HonestShareCrowd, AnHonestPeerIsAnsweredWhileAddressGroupsRedialWithFreshIdentities) {
  struct Row {
    int rate;
  };
  for (const Row row : {Row{50}, Row{5}}) {
    SCOPED_TRACE(row.rate);
    const CrowdRun run = honest_answers_in_a_crowd(300, row.rate, 10, 2000ms, 5000);
    ASSERT_EQ(run.asks, 10);
    EXPECT_GE(run.sessions, 5000u);
    EXPECT_FALSE(run.loop_behind);
    EXPECT_FALSE(run.queue_full);
    EXPECT_GE(run.answered, 8);
  }
}

// Of `asks` back-fill requests of an honest peer 15 to 18 vertices behind (each 4.5 s after the
// one before and after the last answer seen, a different depth each time so that no answer
// repeats one gossip still remembers), how many it saw answered within 5 s while two other
// peers, each on an address of its own, ask every two seconds (just past two seconds, so that
// each of their requests finds the node's last answer a whole cooldown old): one naming the
// node's tip, level with it, and one two vertices behind, whose every request the node would
// answer were its answers not shared among the groups asking. Two groups asking halve the
// honest peer's share: an answer every 4 s.
struct BackfillRun {
  int answered = 0;
  int asks = 0;
  std::uint64_t level_requests = 0;
  std::uint64_t greedy_requests = 0;
  std::size_t level_walks = 0;  // answers the node walked the store for that held nothing
};
BackfillRun backfill_beside_a_level_peer(int asks) {
  BackfillRun run;
  constexpr std::size_t kTransfers = 19;
  TempDir tmp("shared-budget-backfill-chain");
  const StoredChain chain = stored_chain(tmp.path, kTransfers);
  if (chain.ids.size() != kTransfers) return run;
  const TxId tip = chain.ids.back();
  CrowdNode node("shared-budget-backfill", {}, chain.data);
  if (!node.ready()) {
    ADD_FAILURE() << node.child->out << node.child->err;
    return run;
  }
  HonestPeer honest(node);
  HostileClient level(node.names), greedy(node.names);
  if (!honest.ok() || !level.open_gossip_from(node.address(), "127.0.0.2") ||
      !greedy.open_gossip_from(node.address(), "127.0.0.3")) {
    ADD_FAILURE() << "the peers could not open gossip";
    return run;
  }
  const auto connected = SteadyClock::now();
  for (HostileClient* c : {&level, &greedy}) {
    auto sub = c->subscribe_frame();
    c->write_frames([&]() -> std::optional<std::vector<std::uint8_t>> {
      if (sub.empty()) return std::nullopt;
      return std::exchange(sub, {});
    }, SteadyClock::now() + 5s);
  }

  std::atomic<bool> asking{true};
  std::atomic<std::uint64_t> level_sent{0}, greedy_sent{0};
  const auto ask_every_two_seconds = [&](HostileClient& c, const TxId& known, std::atomic<std::uint64_t>& sent) {
    for (auto next = SteadyClock::now(); asking; next += 2050ms) {
      Bytes request = p2p::encode_message(p2p::BackfillRequest{{known}});
      const std::uint64_t n = sent.load();
      request.push_back(static_cast<std::uint8_t>(n));
      request.push_back(static_cast<std::uint8_t>(n >> 8));
      bool once = true;
      sent += c.write_frames([&]() -> std::optional<std::vector<std::uint8_t>> {
        if (!std::exchange(once, false)) return std::nullopt;
        return c.message_frame(request);
      }, SteadyClock::now() + 1s);
      std::this_thread::sleep_until(next + 2050ms);
    }
  };
  std::thread level_asks([&] { ask_every_two_seconds(level, tip, level_sent); });
  std::thread greedy_asks([&] { ask_every_two_seconds(greedy, chain.ids[kTransfers - 3], greedy_sent); });
  // The others have asked a few times before the honest one begins, and the tip announcement
  // that follows the last connection (4 s) has come.
  const auto start = SteadyClock::now();
  node.pump_while([&] {
    return (level_sent < 3 || greedy_sent < 3 || !honest.got_since(tip, connected)) && SteadyClock::now() < start + 30s;
  });

  for (int i = 0; i < asks; ++i) {
    const std::size_t behind = 15 + static_cast<std::size_t>(i % 4);
    // The shallowest vertex the honest peer lacks: only an answer to it holds that one (every
    // answer goes to the topic, the greedy peer's too).
    const TxId& first_missing = chain.ids[kTransfers - behind];
    const auto asked = SteadyClock::now();
    honest.send(p2p::BackfillRequest{{chain.ids[kTransfers - 1 - behind]}}, static_cast<std::uint8_t>(i));
    node.pump_while([&] { return !honest.got_since(first_missing, asked) && SteadyClock::now() < asked + 5s; });
    run.answered += honest.got_since(first_missing, asked);
    ++run.asks;
    // The node's share for the peer fills again one share's time (4 s) after it took an answer
    // from it, which is when it handled the request, not when the test sent it: the next
    // request is paced from the answer as well, so that a request the node came to late does
    // not leave the next one short of a whole answer.
    const auto next_ask = [&] { return std::max(asked, honest.last_got(first_missing).value_or(asked)) + 4500ms; };
    node.pump_while([&] { return SteadyClock::now() < std::min(next_ask(), asked + 15s); });
  }
  asking = false;
  level_asks.join();
  greedy_asks.join();
  run.level_requests = level_sent.load();
  run.greedy_requests = greedy_sent.load();
  node.child->pump(0);
  const std::string& log = node.child->out;
  for (auto at = log.find("backfill: responding to BackfillRequest total=0 "); at != std::string::npos;
       at = log.find("backfill: responding to BackfillRequest total=0 ", at + 1))
    ++run.level_walks;
  std::printf("a peer level with the node asked %llu times and a peer two behind %llu times; the honest peer behind "
              "was answered %d of %d times; the node walked the store %zu times for answers that held nothing\n",
              static_cast<unsigned long long>(run.level_requests), static_cast<unsigned long long>(run.greedy_requests),
              run.answered, run.asks, run.level_walks);
  return run;
}

TEST(SharedBudgetBackfill, APeerBehindIsAnsweredWhileALevelPeerKeepsAsking) {
  const BackfillRun run = backfill_beside_a_level_peer(20);
  ASSERT_EQ(run.asks, 20);
  // The others asked all along, every two seconds.
  EXPECT_GE(run.level_requests, 40u);
  EXPECT_GE(run.greedy_requests, 40u);
  EXPECT_GE(run.answered, 17);
  // What the level peer asked cost the node no walk of the store.
  EXPECT_EQ(run.level_walks, 0u);
}

// A session that relays, beside its own requests, eight requests a second of other authors for
// ids nobody has is answered for its own as if it relayed nothing: one stored vertex a second,
// ten times.
TEST(HonestShareRelayedRequests, ASessionRelayingOthersUnknownIdsIsAnsweredForItsOwn) {
  constexpr int kAsks = 10;
  TempDir tmp("honest-share-relaying-chain");
  const StoredChain chain = stored_chain(tmp.path, kAsks + 1);
  ASSERT_EQ(chain.ids.size(), static_cast<std::size_t>(kAsks) + 1);
  CrowdNode node("honest-share-relaying", {}, chain.data);
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  HonestPeer relay(node);
  ASSERT_TRUE(relay.ok());
  std::vector<libp2p::IdentityKey> authors;
  for (int i = 0; i < 8; ++i) authors.push_back(*libp2p::IdentityKey::generate());
  std::mt19937_64 rng(0x4e1a);
  std::uint64_t seqno = 0;
  // The tip announcement after the connection (4 s) has come, so that it is not taken for an answer.
  const auto start = SteadyClock::now();
  node.pump_while([&] { return !relay.got_since(chain.ids.back(), start - 10s) && SteadyClock::now() < start + 30s; });
  int answered = 0;
  for (int i = 0; i < kAsks; ++i) {
    for (const auto& author : authors) {
      TxId id;
      for (std::size_t b = 0; b < id.bytes.size(); b += 8) {
        const std::uint64_t r = rng();
        std::memcpy(id.bytes.data() + b, &r, 8);
      }
      const Bytes ask = p2p::encode_message(p2p::RequestVertex{id});
      relay.relay(HostileClient::signed_frame(author, node.names.topic, seqno, std::span(&ask, 1)));
    }
    const TxId& wanted = chain.ids[static_cast<std::size_t>(i)];
    const auto asked = SteadyClock::now();
    relay.send(p2p::RequestVertex{wanted});
    node.pump_while([&] { return !relay.got_since(wanted, asked) && SteadyClock::now() < asked + 5s; });
    answered += relay.got_since(wanted, asked);
    node.pump_while([&] { return SteadyClock::now() < asked + 1s; });
  }
  std::printf("a session relaying 8 requests a second of others for unknown ids was answered %d of %d of its own\n",
              answered, kAsks);
  EXPECT_GE(answered, 9);
}

// Three nodes: a hostile peer attached to H asks it for random ids as fast as H lets it, and
// H is meshed with M. H holds the genesis alone and is metered (it asks for no back-fill): M's
// tip announcement gives it M's tip, and H walks back to the genesis asking M for each parent in
// turn, ten in all. Each is answered at its first ask: what the hostile peer asked of H was
// H's to answer, not M's, and never spent H's share at M.
TEST(HonestShareRelayedRequests, ANodesOwnAsksAreAnsweredWhileAPeerAsksItForRandomIds) {
  constexpr std::size_t kParents = 10;
  TempDir tmp("honest-share-three-chain");
  const StoredChain chain = stored_chain(tmp.path, kParents + 1);
  ASSERT_EQ(chain.ids.size(), kParents + 1);
  const fs::path genesis_only = tmp.path / "h";
  fs::copy(tmp.path / "sealed", genesis_only, fs::copy_options::recursive);
  CrowdNode h("honest-share-h", {{"TESMIR_LOG", "info,tesmir_node=debug"}}, genesis_only, {"--p2p-metered"});
  ASSERT_TRUE(h.ready()) << h.child->out << h.child->err;

  // The hostile peer asks twenty random ids a second; H lets through what its share allows and
  // says it drops the rest.
  RequestCrowd hostile(h.names, 1, 1);
  hostile.start(h.address(), 20);
  const auto start = SteadyClock::now();
  const std::string gate_line = "peer requests past their share dropped as they were read";
  h.pump_while([&] { return h.child->out.find(gate_line) == std::string::npos && SteadyClock::now() < start + 60s; });
  ASSERT_NE(h.child->out.find(gate_line), std::string::npos) << "the hostile peer's asks did not reach H";

  // M dials H now, with a DHT router of the test's own.
  p2p::DhtSettings dht;
  dht.routers = "";
  dht.port = 0;
  auto router = p2p::DhtNode::create(dht, 1000ms);
  ASSERT_TRUE(router && (*router)->udp_port() != 0);
  CrowdNode m("honest-share-m", {{"TESMIR_DHT_ROUTERS", "127.0.0.1:" + std::to_string((*router)->udp_port())}, {"TESMIR_LOG", "info,tesmir_node=debug"}},
              chain.data, {"--bootstrap", h.multiaddr}, true);
  const auto pump_both = [&](auto&& busy) {
    while (busy()) {
      h.child->pump(25);
      m.child->pump(25);
    }
  };
  ASSERT_TRUE(m.ready()) << m.child->out << m.child->err;
  const std::string ended = "backfill: no parent of a held vertex is wanted any more";
  const auto dialled = SteadyClock::now();
  pump_both([&] { return h.child->out.find(ended) == std::string::npos && SteadyClock::now() < dialled + 120s; });
  hostile.stop();
  const std::size_t at = h.child->out.find(ended);
  ASSERT_NE(at, std::string::npos) << "H never had every parent";
  const std::string line = h.child->out.substr(at, h.child->out.find('\n', at) - at);
  const std::size_t asks = std::stoul(log_field(line, ended, "asks"));
  std::printf("H asked M %zu times for %zu parents while a peer asked H for random ids (%s)\n", asks, kParents,
              line.c_str());
  EXPECT_EQ(log_field(line, ended, "given_up"), "0");
  // At least nine of ten asks answered: no more than one ask again.
  EXPECT_LE(asks, kParents + 1);
  if (asks > kParents + 1) {
    m.child->pump(0);
    for (const char* what : {"dropped as they were read", "rate-limiting", "RequestVertex"}) {
      for (auto a = m.child->out.find(what); a != std::string::npos; a = m.child->out.find(what, a + 1)) {
        const auto b = m.child->out.rfind('\n', a) + 1;
        std::printf("M: %s\n", m.child->out.substr(b, m.child->out.find('\n', a) - b).c_str());
      }
    }
    for (const char* what : {"RequestVertex", "parent"}) {
      for (auto a = h.child->out.find(what); a != std::string::npos; a = h.child->out.find(what, a + 1)) {
        const auto b = h.child->out.rfind('\n', a) + 1;
        std::printf("H: %s\n", h.child->out.substr(b, h.child->out.find('\n', a) - b).c_str());
      }
    }
  }
}

// A node on a metered link answers no back-fill request, yet the peers beyond it still do: a
// request it is sent goes on to them, and their answer comes back through it. A client attached
// to the metered node B alone, which is meshed with C, asks for a back-fill from the first vertex
// of a chain both hold; B says it does not answer it, and C's answer reaches the client through B.
TEST(HonestShareRelayedRequests, ABackfillRequestAMeteredNodeWillNotAnswerReachesThePeerBeyondIt) {
  constexpr std::size_t kTransfers = 6;
  TempDir tmp("honest-share-metered-chain");
  const StoredChain chain = stored_chain(tmp.path, kTransfers);
  ASSERT_EQ(chain.ids.size(), kTransfers);
  const fs::path b_data = tmp.path / "b";
  fs::copy(chain.data, b_data, fs::copy_options::recursive);
  CrowdNode c("honest-share-metered-c", {{"TESMIR_LOG", "info,tesmir_node=debug"}}, chain.data);
  ASSERT_TRUE(c.ready()) << c.child->out << c.child->err;
  p2p::DhtSettings dht;
  dht.routers = "";
  dht.port = 0;
  auto router = p2p::DhtNode::create(dht, 1000ms);
  ASSERT_TRUE(router && (*router)->udp_port() != 0);
  CrowdNode b("honest-share-metered-b",
              {{"TESMIR_DHT_ROUTERS", "127.0.0.1:" + std::to_string((*router)->udp_port())},
               {"TESMIR_LOG", "info,tesmir_node=debug"}},
              b_data, {"--bootstrap", c.multiaddr, "--p2p-metered"}, true);
  ASSERT_TRUE(b.ready()) << b.child->out << b.child->err;
  const auto pump_both = [&](auto&& busy) {
    while (busy()) {
      b.child->pump(25);
      c.child->pump(25);
    }
  };
  const auto dialled = SteadyClock::now();
  pump_both([&] { return !c.identified(*b.id) && SteadyClock::now() < dialled + 30s; });
  ASSERT_TRUE(c.identified(*b.id)) << "B never reached C";
  HonestPeer client(b);
  ASSERT_TRUE(client.ok());
  const TxId& first_missing = chain.ids[1];
  const std::string ignored = "backfill: ignoring BackfillRequest (metered/disabled)";
  // Asked again every 5 s (a new message each time), six times at most: the mesh between B and
  // C forms at a heartbeat of its own.
  bool got = false;
  for (int i = 0; i < 6 && !got; ++i) {
    const auto asked = SteadyClock::now();
    client.send(p2p::BackfillRequest{{chain.ids[0]}}, static_cast<std::uint8_t>(i));
    pump_both([&] { return !client.got_since(first_missing, asked) && SteadyClock::now() < asked + 5s; });
    got = client.got_since(first_missing, asked);
  }
  b.child->pump(0);
  c.child->pump(0);
  EXPECT_NE(b.child->out.find(ignored), std::string::npos) << "the request never reached B";
  EXPECT_TRUE(got) << "the back-fill never came from beyond the metered node; C said: "
                   << (c.child->out.find("backfill: responding to BackfillRequest") != std::string::npos
                           ? "it answered"
                           : "nothing");
}

// A request is the bytes it carries, and the same bytes from two peers are one message to
// gossip. A peer on an address of its own that has spent its share with a miss sends, just
// before the honest peer, the very request the honest peer is about to send (as the honest
// peer's retries are, it is known once asked): the node refuses the first for its sender's
// share, and the honest peer's, coming after it, must still be answered.
TEST(HonestShareRelayedRequests, ARequestSentFirstByAPeerPastItsShareLeavesTheSameRequestOfAnotherAnswered) {
  constexpr int kAsks = 10;
  TempDir tmp("honest-share-same-bytes-chain");
  const StoredChain chain = stored_chain(tmp.path, kAsks + 1);
  ASSERT_EQ(chain.ids.size(), static_cast<std::size_t>(kAsks) + 1);
  CrowdNode node("honest-share-same-bytes", {{"TESMIR_LOG", "info,tesmir_node=debug"}}, chain.data);
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  HonestPeer honest(node);
  ASSERT_TRUE(honest.ok());
  HostileClient other(node.names);
  ASSERT_TRUE(other.open_gossip_from(node.address(), "127.0.0.2"));
  {
    auto sub = other.subscribe_frame();
    other.write_frames([&]() -> std::optional<std::vector<std::uint8_t>> {
      if (sub.empty()) return std::nullopt;
      return std::exchange(sub, {});
    }, SteadyClock::now() + 5s);
  }
  // The tip announcement after the connections (4 s) has come, so that it is not taken for an answer.
  const auto start = SteadyClock::now();
  node.pump_while([&] { return !honest.got_since(chain.ids.back(), start - 10s) && SteadyClock::now() < start + 30s; });
  std::mt19937_64 rng(0x5a3e);
  int answered = 0, refused_first = 0;
  for (int i = 0; i < kAsks; ++i) {
    const TxId& wanted = chain.ids[static_cast<std::size_t>(i)];
    TxId miss;
    for (std::size_t b = 0; b < miss.bytes.size(); b += 8) {
      const std::uint64_t r = rng();
      std::memcpy(miss.bytes.data() + b, &r, 8);
    }
    const Bytes spend = p2p::encode_message(p2p::RequestVertex{miss});
    const Bytes same = p2p::encode_message(p2p::RequestVertex{wanted});
    std::vector<std::vector<std::uint8_t>> frames{other.message_frame(spend), other.message_frame(same)};
    other.write_frames([&]() -> std::optional<std::vector<std::uint8_t>> {
      if (frames.empty()) return std::nullopt;
      auto f = std::move(frames.front());
      frames.erase(frames.begin());
      return f;
    }, SteadyClock::now() + 5s);
    // The node shows it refused the other peer's copy before the honest peer sends its own.
    const std::string line = "backfill: rate-limiting RequestVertex tx_id=" + wanted.to_hex();
    const auto sent = SteadyClock::now();
    node.pump_while([&] { return node.child->out.find(line) == std::string::npos && SteadyClock::now() < sent + 5s; });
    refused_first += node.child->out.find(line) != std::string::npos;
    const auto asked = SteadyClock::now();
    honest.send(p2p::RequestVertex{wanted});
    node.pump_while([&] { return !honest.got_since(wanted, asked) && SteadyClock::now() < asked + 5s; });
    answered += honest.got_since(wanted, asked);
    node.pump_while([&] { return SteadyClock::now() < sent + 2s; });
  }
  std::printf("the other peer's copy was refused first %d times; the honest peer was answered %d of %d\n",
              refused_first, answered, kAsks);
  EXPECT_GE(refused_first, 1) << "the premise never held: the node never refused the other peer's copy";
  EXPECT_GE(answered, 9);
}

}  // namespace shared_budget_cases
}  // namespace
}  // namespace tesmir::node::test

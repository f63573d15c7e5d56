// The inbound peer-message loop's decisions: what each message, notice and timer leads to.
#include "node/inbound_loop.hpp"
#include "node/named_ids.hpp"

#include <gtest/gtest.h>

#include "node/apply_fixture.hpp"
#include "core/clock.hpp"
#include "core/pow.hpp"
#include "dag/vertex.hpp"
#include "node/stored_copy.hpp"
#include "node/vertex_origins.hpp"
#include "p2p/libp2p/keys.hpp"
#include "p2p/libp2p/peer_id.hpp"
#include "p2p/rejection_budget.hpp"
#include "state/db.hpp"
#include "state/db_test_util.hpp"
#include "state/store_health.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;

constexpr std::int64_t kNow = 1789040100;
constexpr std::uint8_t kDifficulty = 6;

TxId id_of(std::uint32_t n) {
  TxId t;
  t.bytes.fill(0);
  t.bytes[0] = 0xEE;
  t.bytes[28] = static_cast<std::uint8_t>(n >> 24);
  t.bytes[29] = static_cast<std::uint8_t>(n >> 16);
  t.bytes[30] = static_cast<std::uint8_t>(n >> 8);
  t.bytes[31] = static_cast<std::uint8_t>(n);
  return t;
}

// A transaction whose witness meets `difficulty` (or, with `worked` false, certainly misses it).
Transaction worked_tx(std::uint32_t n, std::int64_t timestamp, bool worked = true) {
  Transaction tx;
  tx.tx_id = id_of(n);
  tx.timestamp = timestamp;
  const Bytes body = tx.body_bytes();
  std::uint64_t nonce = find_pow_nonce(body, kDifficulty);
  if (!worked) {
    nonce = 0;
    while (verify_pow(body, nonce, kDifficulty)) ++nonce;
  }
  tx.pow_witness = PowWitness::blake3_nonce(nonce);
  return tx;
}

libp2p::PeerId some_peer() {
  auto key = libp2p::IdentityKey::generate();
  return libp2p::PeerId::from_public_key(key->public_key());
}

struct InboundWorld {
  state::dbtest::TempDir tmp;
  std::shared_ptr<state::StateDb> db = state::dbtest::open_ok(tmp.path);
  FixedClock clock{kNow};
  std::shared_ptr<VertexOrigins> origins = std::make_shared<VertexOrigins>();
  std::shared_ptr<p2p::RejectionBudget> budget = std::make_shared<p2p::RejectionBudget>();

  // Every line is written unless a test asks for a budget: these tests read the lines.
  InboundCore core(bool unmetered = true,
                   LogBudgetSettings log = LogBudgetSettings{.lines_per_source = 1000, .lines_per_window = 1000}) {
    return InboundCore(*db, origins, budget,
                       InboundSettings{kDifficulty, 300, unmetered, std::make_shared<LogBudget>(log)}, clock);
  }
  // A chain 1..n, each the child of the one before; the last is the one tip.
  void chain(std::uint32_t n) {
    for (std::uint32_t i = 1; i <= n; ++i) {
      Transaction tx = worked_tx(i, kNow - 1000 + i);
      if (i > 1) tx.parents = {id_of(i - 1)};
      ASSERT_TRUE(db->put_vertex(dag::applied_vertex(std::move(tx), i - 1, kNow, Bytes32{}, std::nullopt)));
    }
    if (n > 0) {
      ASSERT_TRUE(db->add_dag_tip(id_of(n)));
    }
  }
};

p2p::InboundGossip from(std::optional<libp2p::PeerId> peer, p2p::P2pMessage m, std::string group = {},
                        bool relayed = false) {
  return p2p::InboundGossip{std::move(peer), std::move(m), std::move(group), relayed};
}

std::vector<Transaction> forwarded(const InboundActions& a) {
  std::vector<Transaction> out;
  for (const auto& x : a) {
    if (auto* f = std::get_if<ForwardTx>(&x)) out.push_back(f->tx);
  }
  return out;
}
std::vector<p2p::P2pMessage> published(const InboundActions& a) {
  std::vector<p2p::P2pMessage> out;
  for (const auto& x : a) {
    if (auto* p = std::get_if<PublishMsg>(&x)) out.push_back(p->message);
  }
  return out;
}
std::vector<p2p::PeerCommand> commands(const InboundActions& a) {
  std::vector<p2p::PeerCommand> out;
  for (const auto& x : a) {
    if (auto* c = std::get_if<SendCommand>(&x)) out.push_back(c->command);
  }
  return out;
}

TEST(InboundPow, SchemeAndNonceRules) {
  Transaction tx = worked_tx(1, kNow);
  EXPECT_TRUE(pow_precheck(tx, kDifficulty));
  EXPECT_FALSE(pow_precheck(worked_tx(1, kNow, false), kDifficulty));
  // Scheme 3 is refused even where any digest would do.
  Transaction other = tx;
  other.pow_witness.scheme = 3;
  EXPECT_FALSE(pow_precheck(other, 0));
  other.pow_witness.scheme = 2;
  EXPECT_TRUE(pow_precheck(other, kDifficulty));
  // A witness shorter than 8 bytes is checked with nonce 0.
  Transaction shorter = tx;
  shorter.pow_witness.witness = Bytes{1, 2, 3};
  EXPECT_EQ(pow_precheck(shorter, kDifficulty), verify_pow(tx.body_bytes(), 0, kDifficulty));
}

TEST(InboundLoop, BadVerticesChargeTheirSenderAndTheSixtyFourthAsksForADisconnect) {
  InboundWorld w;
  // Every line of this peer is wanted here.
  InboundCore core = w.core(true, LogBudgetSettings{.lines_per_source = 1000, .lines_per_window = 1000});
  const auto peer = some_peer();
  const std::string text = peer.to_text();
  LogCapture logs;
  const auto now = Clk::now();
  for (int i = 1; i <= 63; ++i) {
    auto a = core.on_item(from(peer, p2p::NewVertex{Bytes{0xFF, 0x01}}), now);
    ASSERT_TRUE(a.empty()) << i;
  }
  auto at_limit = core.on_item(from(peer, p2p::NewVertex{Bytes{0xFF}}), now);
  auto cmds = commands(at_limit);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].kind, p2p::PeerCommand::Kind::Disconnect);
  EXPECT_EQ(cmds[0].peer, text);
  EXPECT_EQ(cmds[0].reason, "rejected-vertex budget exhausted");
  // Beyond the limit each rejection asks again, here for an under-worked vertex.
  auto beyond =
      core.on_item(from(peer, p2p::NewVertex{encode_transaction_wire(worked_tx(7, kNow, false))}), now);
  EXPECT_EQ(commands(beyond).size(), 1u);
  EXPECT_EQ(w.budget->rejections(text), 65u);
  // Without a source nobody is charged.
  EXPECT_TRUE(core.on_item(from(std::nullopt, p2p::NewVertex{Bytes{0xFF}}), now).empty());
  EXPECT_EQ(w.budget->rejections(text), 65u);

  const std::string out = logs.take();
  EXPECT_EQ(lines_with(out, "failed to decode inbound vertex").size(), 65u);
  auto warn = lines_with(out, "peer exhausted its rejected-vertex budget — disconnecting");
  ASSERT_EQ(warn.size(), 2u);
  EXPECT_NE(warn[0].find("peer=" + text + " rejections=64 budget=64 reason=undecodable vertex"), std::string::npos)
      << warn[0];
  EXPECT_NE(warn[1].find("rejections=65 budget=64 reason=invalid PoW"), std::string::npos) << warn[1];
  EXPECT_EQ(lines_with(out, "dropping vertex: invalid PoW (pre-quarantine check) tx_id=" + id_of(7).to_hex()).size(), 1u);
}

// A flood of bad vertices from one peer: a few lines a window and then one summary of the
// rest, while every one of them is still charged and another source's lines are not held back.
TEST(NetworkMendsInboundLog, APeersFloodMakesAFewLinesAndOneSummary) {
  InboundWorld w;
  auto log = std::make_shared<LogBudget>(LogBudgetSettings{.lines_per_source = 10, .lines_per_window = 30, .window = 10s});
  InboundCore core(*w.db, w.origins, w.budget, InboundSettings{kDifficulty, 300, true, log}, w.clock);
  const auto flooder = some_peer();
  const auto other = some_peer();
  log->bind_peer(flooder.to_text(), "127.0.3.0/24");
  log->bind_peer(other.to_text(), "127.0.4.0/24");
  LogCapture logs;
  const auto now = Clk::now();
  constexpr int kFlood = 3000;
  std::size_t disconnects = 0;
  for (int i = 0; i < kFlood; ++i) disconnects += commands(core.on_item(from(flooder, p2p::NewVertex{Bytes{0xFF, 0x01}}), now)).size();
  EXPECT_EQ(w.budget->rejections(flooder.to_text()), static_cast<std::uint32_t>(kFlood));
  EXPECT_EQ(disconnects, static_cast<std::size_t>(kFlood - 63));
  (void)core.on_item(from(other, p2p::NewVertex{Bytes{0xFF}}), now);
  // The next window: the summary comes out with the next item.
  (void)core.on_item(from(other, p2p::NewVertex{Bytes{0xFF}}), now + 11s);
  const std::string out = logs.take();
  EXPECT_EQ(lines_with(out, "failed to decode inbound vertex").size(), 12u);  // 10 of the flood, 2 of the other
  const auto summary = lines_with(out, "log lines caused by outside input suppressed");
  ASSERT_EQ(summary.size(), 1u) << out.substr(0, 2000);
  // Each bad vertex makes a decode line, and from the 64th a disconnect warning too.
  const std::size_t lines = kFlood + (kFlood - 63);
  EXPECT_NE(summary[0].find("suppressed=" + std::to_string(lines - 10) + " sources=1 top_source=127.0.3.0/24 "),
            std::string::npos)
      << summary[0];
}

// One future-dated vertex sent again and again costs its sender its work once: the lines the
// quarantine writes for it draw from the sender's share like every other line it causes.
TEST(LogBudget, AFutureVertexSentAgainAndAgainIsLoggedWithinItsSendersShare) {
  InboundWorld w;
  auto log = std::make_shared<LogBudget>(LogBudgetSettings{.lines_per_source = 5, .lines_per_window = 20, .window = 10s});
  InboundCore core(*w.db, w.origins, w.budget, InboundSettings{kDifficulty, 300, true, log}, w.clock);
  const auto peer = some_peer();
  log->bind_peer(peer.to_text(), "127.0.0.7");
  const Bytes ahead = encode_transaction_wire(worked_tx(60, kNow + 1000));
  LogCapture logs;
  const auto now = Clk::now();
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(forwarded(core.on_item(from(peer, p2p::NewVertex{ahead}), now)).empty());
  EXPECT_EQ(core.quarantined(), 1u);
  const std::string out = logs.take();
  EXPECT_EQ(lines_with(out, "quarantine: vertex held").size(), 5u) << out.substr(0, 2000);
}

TEST(InboundLoop, ACopyOfAStoredVertexWithoutWorkChargesNobody) {
  // The genesis vertex carries no proof of work; nodes re-announce it while it is their only
  // tip. A copy of what the store holds is nobody's fault; another body under its id is.
  InboundWorld w;
  Transaction genesis;
  genesis.tx_id = id_of(1);
  genesis.timestamp = kNow - 1000;
  ASSERT_FALSE(pow_precheck(genesis, kDifficulty));
  ASSERT_TRUE(w.db->put_vertex(dag::applied_vertex(genesis, 0, kNow, Bytes32{}, std::nullopt)));
  InboundCore core = w.core();
  const auto peer = some_peer();
  const auto now = Clk::now();
  for (int i = 0; i < 70; ++i) {
    auto a = core.on_item(from(peer, p2p::NewVertex{encode_transaction_wire(genesis)}), now);
    EXPECT_TRUE(forwarded(a).empty());
    EXPECT_TRUE(commands(a).empty());
  }
  EXPECT_EQ(w.budget->rejections(peer.to_text()), 0u);
  Transaction other = genesis;
  other.timestamp += 1;
  core.on_item(from(peer, p2p::NewVertex{encode_transaction_wire(other)}), now);
  EXPECT_EQ(w.budget->rejections(peer.to_text()), 1u);
}

TEST(InboundLoop, VerticesAheadOfTheClockWaitInTheQuarantineAndCarryTheirOrigin) {
  InboundWorld w;
  InboundCore core = w.core();
  const auto peer = some_peer();
  const auto now = Clk::now();
  const Transaction at_bound = worked_tx(1, kNow + 300);
  const Transaction ahead = worked_tx(2, kNow + 301);

  auto a = core.on_item(from(peer, p2p::NewVertex{encode_transaction_wire(at_bound)}), now);
  ASSERT_EQ(forwarded(a).size(), 1u);
  EXPECT_EQ(forwarded(a)[0].tx_id, at_bound.tx_id);
  EXPECT_EQ(w.origins->take(wire_digest(at_bound)), peer.to_text());

  // The group of the connection a vertex came on goes with its origin.
  EXPECT_TRUE(core.on_item(from(peer, p2p::NewVertex{encode_transaction_wire(ahead)}, "127.0.3.0/24"), now).empty());
  EXPECT_EQ(core.quarantined(), 1u);
  EXPECT_TRUE(core.on_release_tick().empty());
  w.clock.set(kNow + 1);
  auto released = forwarded(core.on_release_tick());
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].tx_id, ahead.tx_id);
  EXPECT_EQ(w.origins->take(wire_digest(ahead)), (VertexOrigin{peer.to_text(), "127.0.3.0/24"}));
}

TEST(InboundLoop, CatchUpRequestsOnceAndTimesOutIntoATipAnnouncement) {
  InboundWorld w;
  w.chain(3);
  InboundCore core = w.core();
  const auto now = Clk::now();
  LogCapture logs;

  // Same tips: nothing. A subset (an ancestor): our tips go back.
  EXPECT_TRUE(core.on_item(from(std::nullopt, p2p::SyncTips{{id_of(3)}}), now).empty());
  auto subset = published(core.on_item(from(std::nullopt, p2p::SyncTips{{id_of(2)}}), now));
  ASSERT_EQ(subset.size(), 1u);
  EXPECT_EQ(std::get<p2p::SyncTips>(subset[0]).tips, std::vector<TxId>{id_of(3)});

  // A tip we lack: one request with our tips, a second announcement asks nothing more.
  auto req = published(core.on_item(from(std::nullopt, p2p::SyncTips{{id_of(3), id_of(99)}}), now));
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(std::get<p2p::BackfillRequest>(req[0]).known_tips, std::vector<TxId>{id_of(3)});
  EXPECT_TRUE(core.sync_requested());
  EXPECT_EQ(core.sync_timeout_at(), now + 5s);
  EXPECT_TRUE(core.on_item(from(std::nullopt, p2p::SyncTips{{id_of(99)}}), now + 1s).empty());

  // A batch that brings something new keeps the request alive; a stale one does not.
  p2p::BackfillBatch batch;
  batch.vertices = {encode_transaction_wire(worked_tx(50, kNow)), Bytes{0x00},
                    encode_transaction_wire(worked_tx(51, kNow, false))};
  auto got = core.on_item(from(some_peer(), batch), now + 2s);
  ASSERT_EQ(forwarded(got).size(), 1u);
  EXPECT_TRUE(commands(got).empty()) << "a batch's sender is never charged";
  EXPECT_EQ(core.sync_timeout_at(), now + 7s);
  p2p::BackfillBatch stale;
  stale.vertices = {encode_transaction_wire(worked_tx(2, kNow - 998))};
  (void)core.on_item(from(std::nullopt, stale), now + 3s);
  EXPECT_EQ(core.sync_timeout_at(), now + 7s);

  auto timeout = published(core.on_sync_timeout());
  EXPECT_FALSE(core.sync_requested());
  EXPECT_FALSE(core.sync_timeout_at());
  ASSERT_EQ(timeout.size(), 1u);
  EXPECT_EQ(std::get<p2p::SyncTips>(timeout[0]).tips, std::vector<TxId>{id_of(3)});

  const std::string out = logs.take();
  EXPECT_EQ(lines_with(out, "backfill: received SyncTips peer_tips=2 behind=true sync_requested=false").size(), 1u);
  EXPECT_EQ(lines_with(out, "backfill: received SyncTips peer_tips=1 behind=true sync_requested=true").size(), 1u);
  EXPECT_EQ(lines_with(out, "backfill: sending BackfillRequest our_tips=1").size(), 1u);
  EXPECT_EQ(lines_with(out, "failed to decode backfill vertex").size(), 1u);
  EXPECT_EQ(lines_with(out, "dropping backfill vertex: invalid PoW tx_id=" + id_of(51).to_hex()).size(), 1u);
  EXPECT_EQ(lines_with(out, "backfill: sync timeout — resetting for retry").size(), 1u);
}

TEST(InboundLoop, ConnectionBurstGivesOneTipAnnouncementAfterTheLast) {
  InboundWorld w;
  w.chain(2);
  InboundCore core = w.core();
  const auto t0 = Clk::now();
  core.on_connected(t0);
  core.on_connected(t0 + 300ms);
  core.on_connected(t0 + 900ms);
  EXPECT_EQ(core.tip_announce_at(), t0 + 900ms + 4s);
  auto msgs = published(core.on_tip_announce());
  EXPECT_FALSE(core.tip_announce_at());
  ASSERT_EQ(msgs.size(), 2u);
  auto tip = decode_wire(std::get<p2p::NewVertex>(msgs[0]).payload);
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->tx_id, id_of(2));
  EXPECT_EQ(std::get<p2p::SyncTips>(msgs[1]).tips, std::vector<TxId>{id_of(2)});
}

TEST(InboundLoop, MeteredNodeAnswersVertexAndTipRequestsOnly) {
  InboundWorld w;
  w.chain(2);
  for (bool unmetered : {false, true}) {
    InboundCore core = w.core(unmetered);
    const auto now = Clk::now();
    auto v = published(core.on_item(from(std::nullopt, p2p::RequestVertex{id_of(1)}), now));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(decode_wire(std::get<p2p::NewVertex>(v[0]).payload)->tx_id, id_of(1));
    EXPECT_TRUE(core.on_item(from(std::nullopt, p2p::RequestVertex{id_of(77)}), now).empty());
    auto t = published(core.on_item(from(std::nullopt, p2p::RequestTips{}), now));
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(std::get<p2p::SyncTips>(t[0]).tips, std::vector<TxId>{id_of(2)});

    auto sync = core.on_item(from(std::nullopt, p2p::SyncTips{{id_of(99)}}), now);
    auto backfill = core.on_item(from(std::nullopt, p2p::BackfillRequest{{}}), now);
    p2p::BackfillBatch batch;
    batch.vertices = {encode_transaction_wire(worked_tx(60, kNow))};
    auto batch_out = core.on_item(from(std::nullopt, batch), now);
    core.on_connected(now);
    EXPECT_EQ(sync.empty(), !unmetered);
    EXPECT_EQ(backfill.empty(), !unmetered);
    EXPECT_EQ(batch_out.empty(), !unmetered);
    EXPECT_EQ(core.tip_announce_at().has_value(), unmetered);
    EXPECT_TRUE(core.on_item(from(std::nullopt, p2p::PeerExchange{Bytes{1, 2}}), now).empty());
  }
}

TEST(InboundLoop, BackfillRequestForUnknownTipsGetsAtMostTheWindowAndHonoursItsSourcesCooldown) {
  InboundWorld w;
  w.chain(600);
  InboundCore core = w.core();
  const auto now = Clk::now();
  const auto asker = some_peer();
  auto first = published(core.on_item(from(asker, p2p::BackfillRequest{{id_of(123456)}}), now));
  ASSERT_EQ(first.size(), 64u);
  std::size_t sent = 0;
  for (const auto& m : first) sent += std::get<p2p::BackfillBatch>(m).vertices.size();
  EXPECT_EQ(sent, 512u);
  EXPECT_EQ(std::get<p2p::BackfillBatch>(first.back()).remaining, 88u);
  // The cooldown is the asker's: the same peer again is refused, another source is answered.
  EXPECT_TRUE(core.on_item(from(asker, p2p::BackfillRequest{{}}), now + 1500ms).empty());
  EXPECT_EQ(published(core.on_item(from(std::nullopt, p2p::BackfillRequest{{id_of(590)}}), now + 1500ms)).size(), 2u);
}

// Tip and vertex requests are answered on the topic, to everyone: the tips once per cooldown for
// all peers, one vertex once per duplicate window, and vertices sixteen a second in all.
TEST(BoundedPeersRequests, TipAndVertexRequestsPassAnAdmission) {
  const auto t0 = Clk::now();
  struct Step {
    std::chrono::milliseconds at;
    std::optional<std::uint32_t> vertex;  // none: RequestTips
    bool admitted;
  };
  const Step steps[] = {
      {0ms, std::nullopt, true},     {1999ms, std::nullopt, false}, {2000ms, std::nullopt, true},
      {2500ms, std::nullopt, false}, {10s, 1, true},                {10s, 1, false},
      {14999ms, 1, false},           {15s, 1, true},                {15s, 2, true},
  };
  RequestAdmission a;
  for (const auto& s : steps) {
    const bool got = s.vertex ? a.admit_vertex(id_of(*s.vertex), t0 + s.at) : a.admit_tips(t0 + s.at);
    EXPECT_EQ(got, s.admitted) << s.at.count() << " ms, " << (s.vertex ? "vertex" : "tips");
  }
  // Sixteen distinct ids in one second, then none until the next.
  RequestAdmission b;
  int in_first = 0;
  for (std::uint32_t i = 0; i < 40; ++i) in_first += b.admit_vertex(id_of(100 + i), t0 + std::chrono::milliseconds(i * 20));
  EXPECT_EQ(in_first, 16);
  EXPECT_TRUE(b.admit_vertex(id_of(200), t0 + 1s));
}

// One source asking for many ids a second takes its share and leaves the rest of the shared
// budget to others; sources together never pass the shared sixteen.
TEST(FairSlotsPeerRequests, EachSourceHasAShareOfTheVertexAnswersBeforeTheSharedOne) {
  const auto t0 = Clk::now();
  RequestAdmission a;
  int greedy = 0;
  for (std::uint32_t i = 0; i < 40; ++i) greedy += a.admit_vertex(id_of(100 + i), t0, std::string_view("127.0.3.0/24"));
  EXPECT_EQ(greedy, 4);
  EXPECT_TRUE(a.admit_vertex(id_of(300), t0 + 10ms, std::string_view("127.0.4.0/24")));
  int others = 0;
  for (std::uint32_t s = 0; s < 10; ++s)
    for (std::uint32_t i = 0; i < 4; ++i)
      others += a.admit_vertex(id_of(400 + s * 4 + i), t0 + 20ms, std::string_view("src" + std::to_string(s)));
  EXPECT_EQ(greedy + 1 + others, 16);
  // The next second, the greedy source's share is back.
  EXPECT_TRUE(a.admit_vertex(id_of(500), t0 + 1s, std::string_view("127.0.3.0/24")));

  // Through the core: the peer's share is its address group's, whatever its identity.
  InboundWorld w;
  w.chain(20);
  auto log = std::make_shared<LogBudget>();
  InboundCore core(*w.db, w.origins, w.budget, InboundSettings{kDifficulty, 300, true, log}, w.clock);
  std::size_t answered = 0;
  for (std::uint32_t i = 1; i <= 12; ++i) {
    answered += published(core.on_item(from(some_peer(), p2p::RequestVertex{id_of(i)}, "127.0.0.9"), t0 + 2s)).size();
  }
  EXPECT_EQ(answered, 4u);
  EXPECT_EQ(published(core.on_item(from(some_peer(), p2p::RequestVertex{id_of(15)}, "127.0.0.1"), t0 + 2s)).size(), 1u);
}

// A session that relays others' requests for ids the node does not have is answered for its
// own as if it relayed nothing: what it relays draws on a share of its group apart from its
// own. Eight relayed misses a second beside one stored vertex of its own a second, for ten
// seconds.
TEST(HonestShareRelay, ASessionRelayingOthersMissesIsAnsweredForItsOwnRequests) {
  InboundWorld w;
  w.chain(12);
  InboundCore core = w.core();
  const auto relay = some_peer();
  const auto t0 = Clk::now();
  std::size_t own = 0, relayed = 0;
  std::uint32_t miss = 1000;
  for (std::uint32_t s = 0; s < 10; ++s) {
    const auto second = t0 + std::chrono::seconds(s);
    for (int k = 0; k < 8; ++k)
      relayed += published(core.on_item(from(relay, p2p::RequestVertex{id_of(miss++)}, "127.0.0.1", true),
                                        second + std::chrono::milliseconds(100 * k)))
                     .size();
    own += published(core.on_item(from(relay, p2p::RequestVertex{id_of(1 + s)}, "127.0.0.1"), second + 900ms)).size();
  }
  EXPECT_EQ(relayed, 0u);  // nothing stored to answer with
  EXPECT_EQ(own, 10u);
}

// A peer that renews its identity for every request is its address group to the node each
// time: 10,000 identities of one group, one request each for an id not stored, a hundred a
// second, cost the store as many reads and lookups as one identity asking the same would.
TEST(HonestShareGroup, APeerRenewingItsIdentityIsChargedToItsGroupEveryTime) {
  const auto reads = [](bool renewing) {
    InboundWorld w;
    w.chain(3);
    auto verdicts = std::make_shared<p2p::VertexVerdicts>();
    InboundSettings settings{kDifficulty, 300, true, std::make_shared<LogBudget>()};
    settings.vertex_verdicts = verdicts;
    InboundCore core(*w.db, w.origins, w.budget, settings, w.clock);
    const auto t0 = Clk::now();
    const auto one = some_peer();
    std::size_t seen = 0;
    for (std::uint32_t i = 0; i < 10'000; ++i) {
      (void)core.on_item(from(renewing ? some_peer() : one, p2p::RequestVertex{id_of(100'000 + i)}, "127.0.3.0/24"),
                         t0 + std::chrono::milliseconds(10 * i));
      seen += verdicts->take().size();
    }
    return seen;
  };
  const std::size_t one = reads(false);
  EXPECT_LE(one, 110u);  // about one read a second: a miss costs the group's whole refill
  EXPECT_EQ(reads(true), one);
}

// What a vertex request found goes back to the network's gate for the peer that sent it:
// stored or not, when the node read or looked the id up; nothing when it refused the request
// without a look or the request names no sender.
TEST(SharedBudgetGateVerdicts, WhatAVertexRequestFoundGoesBackForItsSender) {
  InboundWorld w;
  w.chain(3);
  auto verdicts = std::make_shared<p2p::VertexVerdicts>();
  InboundSettings settings{kDifficulty, 300, true, std::make_shared<LogBudget>()};
  settings.vertex_verdicts = verdicts;
  InboundCore core(*w.db, w.origins, w.budget, settings, w.clock);
  const auto t0 = Clk::now();
  const auto a = some_peer(), b = some_peer();
  std::vector<libp2p::PeerId> fresh;
  for (int i = 0; i < 5; ++i) fresh.push_back(some_peer());
  using Verdicts = std::vector<p2p::VertexVerdict>;
  const struct {
    const char* what;
    std::optional<libp2p::PeerId> sender;
    TxId id;
    Verdicts expected;
    std::string group = {};  // of the connection it came on
    bool relayed = false;
  } rows[] = {
      {"a stored id read", a, id_of(1), {{a.to_text(), "", true, false}}},
      {"an id not stored read", a, id_of(77), {{a.to_text(), "", false, false}}},
      {"the same id again within the repeat window, refused unseen", b, id_of(1), {}},
      {"no sender", std::nullopt, id_of(2), {}},
      // Four new sources' first reads miss; the fifth's is looked up first and refused.
      {"a new source's first read", fresh[0], id_of(80), {{fresh[0].to_text(), "", false, false}}},
      {"a new source's first read", fresh[1], id_of(81), {{fresh[1].to_text(), "", false, false}}},
      {"a new source's first read", fresh[2], id_of(82), {{fresh[2].to_text(), "", false, false}}},
      {"a new source's first read", fresh[3], id_of(83), {{fresh[3].to_text(), "", false, false}}},
      {"a miss looked up and refused", fresh[4], id_of(84), {{fresh[4].to_text(), "", false, false}}},
      {"a stored id looked up and read", b, id_of(3), {{b.to_text(), "", true, false}}},
      // The verdict names the connection's group and whether the request was relayed: the gate
      // charges the group by it, whatever became of the identity meanwhile.
      {"a relayed request on a connection of a group", b, id_of(90), {{b.to_text(), "127.0.9.0/24", false, true}},
       "127.0.9.0/24", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    (void)core.on_item(from(row.sender, p2p::RequestVertex{row.id}, row.group, row.relayed), t0);
    EXPECT_EQ(verdicts->take(), row.expected);
  }
}

TEST(BoundedPeersRequests, APeerAskingForTheTipsInALoopGetsOneAnswerPerCooldown) {
  InboundWorld w;
  w.chain(2);
  InboundCore core = w.core();
  const auto peer = some_peer();
  const auto t0 = Clk::now();
  std::size_t answers = 0, vertices = 0;
  // 20 s of requests, one every 5 ms: tips, and the same stored vertex.
  for (int i = 0; i < 4000; ++i) {
    const auto now = t0 + std::chrono::milliseconds(5 * i);
    answers += published(core.on_item(from(peer, p2p::RequestTips{}), now)).size();
    vertices += published(core.on_item(from(peer, p2p::RequestVertex{id_of(1)}), now)).size();
  }
  EXPECT_EQ(answers, 10u);
  EXPECT_EQ(vertices, 4u);
}

// A store that cannot read the node's tips or the vertices a peer names answers a SyncTips
// with nothing: read as no tips, the node would ask for the whole history (a BackfillRequest
// naming no tip) or tell the peer it holds none; read as "not held", it would call itself
// behind. The peer's next announcement asks again, once the store answers. The failure is the
// store's health, which says it; the refusal writes no line of its own.
TEST(LocalFaultInbound, AStoreThatCannotReadTheTipsAnswersASyncTipsWithNothing) {
  struct Row {
    const char* what;
    state::Tree tree;
    p2p::SyncTips message;
  };
  const Row rows[] = {
      {"our tips, for a request", state::Tree::dag_tips, p2p::SyncTips{{id_of(3), id_of(99)}}},
      {"our tips, for an announcement", state::Tree::dag_tips, p2p::SyncTips{{id_of(2)}}},
      {"a tip the peer names", state::Tree::vertices, p2p::SyncTips{{id_of(99)}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    InboundWorld w;
    w.chain(3);
    InboundCore core = w.core();
    const state::Tree tree = row.tree;
    w.db->set_store_fault(state::StoreFault({}, [tree](state::Tree t, state::ByteView) -> std::optional<std::string> {
      if (t == tree) return std::string("tips read failed");
      return std::nullopt;
    }));
    LogCapture logs;
    EXPECT_TRUE(published(core.on_item(from(std::nullopt, row.message), Clk::now())).empty());
    EXPECT_FALSE(core.sync_requested());
    EXPECT_EQ(lines_with(logs.take(), "backfill: SyncTips not answered").size(), 0u);
    EXPECT_TRUE(w.db->store_health().failing());
    EXPECT_EQ(w.db->store_health().figures().where, "peer");
    // The store answers again: the same announcement is answered as it always was.
    w.db->set_store_fault({});
    EXPECT_EQ(published(core.on_item(from(std::nullopt, row.message), Clk::now())).size(), 1u);
  }
}

// Whether a stored vertex is a copy of a relayed one is the store's to say: a store that
// cannot tell is its error (no copy claimed), and the peer is charged for nothing.
TEST(LocalFaultInbound, AVertexTheStoreCannotReadIsNoCopyAndChargesNobody) {
  InboundWorld w;
  Transaction genesis;
  genesis.tx_id = id_of(1);
  genesis.timestamp = kNow - 1000;
  ASSERT_TRUE(w.db->put_vertex(dag::applied_vertex(genesis, 0, kNow, Bytes32{}, std::nullopt)));
  Transaction other = genesis;
  other.timestamp += 1;
  w.db->set_store_fault(state::StoreFault({}, [](state::Tree t, state::ByteView) -> std::optional<std::string> {
    if (t == state::Tree::vertices) return std::string("vertex read failed");
    return std::nullopt;
  }));
  auto copy = stored_copy(*w.db, other);
  ASSERT_FALSE(copy);
  EXPECT_NE(copy.error().message().find("vertex read failed"), std::string::npos) << copy.error().message();
  EXPECT_FALSE(relay_chargeable(*w.db, other));
  InboundCore core = w.core();
  const auto peer = some_peer();
  core.on_item(from(peer, p2p::NewVertex{encode_transaction_wire(other)}), Clk::now());
  EXPECT_EQ(w.budget->rejections(peer.to_text()), 0u);
  w.db->set_store_fault({});
  auto answered = stored_copy(*w.db, other);
  ASSERT_TRUE(answered);
  EXPECT_FALSE(*answered);
  EXPECT_TRUE(relay_chargeable(*w.db, other));
}

// What peers vouch for reaches the apply loop's asks: the tips a peer announces (a metered node
// notes them too, for it walks back from them by asks alone) and the vertices of a back-fill
// batch (a metered node takes none), each with the address group that named it; a tip or
// vertex this node stores is wanted by nobody and not noted.
TEST(StallFreeAsker, TheInboundLoopNotesTheTipsAPeerAnnouncesAndTheVerticesABackfillCarries) {
  InboundWorld w;
  w.chain(2);
  for (const bool unmetered : {true, false}) {
    SCOPED_TRACE(unmetered ? "unmetered" : "metered");
    auto named = std::make_shared<NamedIds>();
    InboundCore core(*w.db, w.origins, w.budget,
                     InboundSettings{.difficulty = kDifficulty,
                                     .unmetered = unmetered,
                                     .log_budget = std::make_shared<LogBudget>(),
                                     .stop = nullptr,
                                     .vertex_verdicts = nullptr,
                                     .named = named},
                     w.clock);
    const auto now = Clk::now();
    const std::string group = "127.0.9.0/24";
    core.on_item(from(some_peer(), p2p::SyncTips{{id_of(2), id_of(90)}}, group), now);
    EXPECT_TRUE(named->contains(id_of(90)));
    EXPECT_FALSE(named->named_by_other(id_of(90), group));
    EXPECT_TRUE(named->named_by_other(id_of(90), "127.0.8.0/24"));
    EXPECT_FALSE(named->contains(id_of(2)));  // stored here
    p2p::BackfillBatch batch;
    batch.vertices = {encode_transaction_wire(worked_tx(61, kNow)), encode_transaction_wire(worked_tx(1, kNow - 999)),
                      Bytes{1, 2, 3}};
    core.on_item(from(some_peer(), batch, group), now);
    EXPECT_EQ(named->contains(id_of(61)), unmetered);
    EXPECT_FALSE(named->contains(id_of(1)));  // stored here
  }
}

}  // namespace
}  // namespace tesmir::node::test

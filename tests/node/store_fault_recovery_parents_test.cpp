// Asking peers for the parent a held vertex lacks: the asker's pace on its own (one ask at a
// time for an id, the waits, the rate, the peers' turns, the bound, the back-fill for a deep
// gap), the held pool's answer to "is this id held", and the apply loop asking as it holds a
// child and falling silent once the parent comes.
#include <gtest/gtest.h>

#include "node/apply_fixture.hpp"
#include "node/held_pool.hpp"
#include "node/parent_asker.hpp"

namespace tesmir::node::test {
namespace parents_test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

TxId id_of(std::uint8_t b, std::uint8_t c = 0) {
  TxId t;
  t.bytes.fill(b);
  t.bytes[1] = c;
  return t;
}

// The fixture's reader, named apart from the other suites' file-local ones of the same name.
std::vector<std::string> lines_saying(const std::string& text, std::string_view needle) {
  return tesmir::node::test::lines_with(text, needle);
}

const SteadyClock::time_point t0 = SteadyClock::time_point(std::chrono::hours(1000));

std::vector<TxId> ids(const ParentAsks& a) {
  std::vector<TxId> out;
  for (const auto& v : a.vertices) out.push_back(v.id);
  return out;
}

TEST(StoreFaultRecoveryParents, AnIdIsAskedForOnceAtATimeWithWaitsThatDoubleThenGivenUp) {
  ParentAsker asker;
  const TxId p = id_of(1);
  asker.want(p, "peer-a", false, t0);
  EXPECT_TRUE(ids(asker.take_due(t0)).empty());  // a parent still on its way needs no ask
  // Asked 1 s after the child was held, then after 6, 12, 24, 48 and 60 s; given up 60 s after
  // the sixth ask. Between two asks, nothing.
  const std::chrono::milliseconds at[] = {1s, 7s, 19s, 43s, 91s, 151s};
  unsigned attempt = 0;
  for (const auto when : at) {
    ASSERT_EQ(asker.next_due(), t0 + when);
    EXPECT_TRUE(ids(asker.take_due(t0 + when - 1ms)).empty());
    const ParentAsks due = asker.take_due(t0 + when);
    ASSERT_EQ(due.vertices.size(), 1u) << when.count();
    EXPECT_EQ(due.vertices[0].id, p);
    EXPECT_EQ(due.vertices[0].peer, "peer-a");
    EXPECT_EQ(due.vertices[0].attempt, ++attempt);
    EXPECT_FALSE(due.backfill);
  }
  EXPECT_EQ(asker.next_due(), t0 + 211s);
  EXPECT_TRUE(ids(asker.take_due(t0 + 211s)).empty());
  EXPECT_EQ(asker.wanted(), 0u);
  EXPECT_EQ(asker.given_up(), 1u);
  EXPECT_EQ(asker.vertex_asks(), 6u);
  EXPECT_FALSE(asker.next_due());
}

TEST(StoreFaultRecoveryParents, AWantedIdIsWantedOnceAndSettlingItEndsTheAsks) {
  ParentAsker asker;
  const TxId p = id_of(1);
  asker.want(p, "peer-a", false, t0);
  asker.want(p, "peer-b", false, t0 + 500ms);  // a second child of the same parent
  EXPECT_EQ(asker.wanted(), 1u);
  const ParentAsks first = asker.take_due(t0 + 1s);
  ASSERT_EQ(first.vertices.size(), 1u);
  EXPECT_EQ(first.vertices[0].peer, "peer-a");
  EXPECT_TRUE(asker.settle(p));
  EXPECT_FALSE(asker.settle(p));
  EXPECT_FALSE(asker.wants(p));
  EXPECT_FALSE(asker.next_due());
  EXPECT_TRUE(ids(asker.take_due(t0 + 1h)).empty());
  EXPECT_EQ(asker.given_up(), 0u);
}

TEST(StoreFaultRecoveryParents, AllAsksKeepToTheReadShareAPeerGivesOneSource) {
  ParentAsker asker;
  for (std::uint8_t i = 0; i < 10; ++i) asker.want(id_of(1, i), "peer-a", false, t0);
  // Four at once, then four a second later, and so on: never more than four in any second.
  std::vector<SteadyClock::time_point> sent;
  for (auto now = t0; sent.size() < 10 && now < t0 + 10s;) {
    const std::size_t asked = asker.take_due(now).vertices.size();
    sent.insert(sent.end(), asked, now);
    const auto next = asker.next_due();
    ASSERT_TRUE(next);
    ASSERT_GT(*next, now);
    now = *next;
  }
  ASSERT_EQ(sent.size(), 10u);
  EXPECT_EQ(sent[0], t0 + 1s);
  EXPECT_EQ(sent[3], t0 + 1s);
  for (std::size_t i = 4; i < sent.size(); ++i) EXPECT_GE(sent[i] - sent[i - 4], 1s) << i;
  EXPECT_EQ(sent[9], t0 + 3s);
  EXPECT_EQ(asker.vertex_asks(), 10u);
}

TEST(StoreFaultRecoveryParents, DueAsksGoFirstToThePeerServedLongestAgo) {
  ParentAsker asker;
  // A peer whose eight children name parents nobody has, then an honest peer's one child.
  for (std::uint8_t i = 0; i < 8; ++i) asker.want(id_of(1, i), "flood", false, t0);
  const TxId honest = id_of(2);
  asker.want(honest, "honest", false, t0 + 10ms);
  const ParentAsks first = asker.take_due(t0 + 2s);
  ASSERT_EQ(first.vertices.size(), 4u);
  EXPECT_EQ(first.vertices[0].peer, "flood");  // both unserved: the want due first
  EXPECT_EQ(first.vertices[1].id, honest);     // then the peer not yet served
  EXPECT_EQ(first.vertices[2].peer, "flood");
}

TEST(StoreFaultRecoveryParents, PastTheBoundTheOldestWantOfThePeerWithMostGoes) {
  ParentAsker asker(4);
  asker.want(id_of(1, 1), "a", false, t0);
  asker.want(id_of(2, 1), "b", false, t0);
  asker.want(id_of(1, 2), "a", false, t0);
  asker.want(id_of(2, 2), "b", false, t0);
  asker.want(id_of(1, 3), "a", false, t0);  // a holds the most: its oldest goes
  EXPECT_FALSE(asker.wants(id_of(1, 1)));
  EXPECT_TRUE(asker.wants(id_of(2, 1)));
  asker.want(id_of(3, 1), "c", false, t0);  // a and b tie at two: b's oldest is older than a's
  EXPECT_FALSE(asker.wants(id_of(2, 1)));
  EXPECT_TRUE(asker.wants(id_of(1, 2)));
  EXPECT_TRUE(asker.wants(id_of(3, 1)));
  EXPECT_EQ(asker.wanted(), 4u);
  EXPECT_EQ(asker.put_out(), 2u);
  EXPECT_TRUE(ids(ParentAsker(0).take_due(t0)).empty());
}

TEST(StoreFaultRecoveryParents, ADeepGapAsksForABackfillAtMostOncePerInterval) {
  ParentAsker asker;
  asker.want(id_of(1), "a", false, t0);
  EXPECT_FALSE(asker.take_due(t0 + 1s).backfill);  // one missing parent: the vertex alone
  asker.want(id_of(2), "a", true, t0 + 2s);        // an asked-for parent lacked one in turn
  EXPECT_EQ(asker.next_due(), t0 + 2s);             // nothing else brings it: asked for at once
  EXPECT_TRUE(asker.take_due(t0 + 2s).backfill);
  asker.want(id_of(3), "a", true, t0 + 4s);
  const ParentAsks again = asker.take_due(t0 + 5s);
  EXPECT_EQ(again.vertices.size(), 1u);
  EXPECT_FALSE(again.backfill);  // within the interval of the last one
  // A want told later that it is deep becomes so; the next ask of a deep want past the interval
  // asks again.
  asker.want(id_of(1), "a", true, t0 + 6s);
  EXPECT_TRUE(asker.take_due(t0 + 19s).backfill);
  EXPECT_EQ(asker.backfill_asks(), 2u);
}

// Distinct encodings of one id (the pool keys by the bytes): the pool holds the id while either
// is held.
Transaction held_vertex(std::uint8_t pad) {
  Transaction t;
  t.timestamp = 1'789'040'100;
  t.tx_id = id_of(7);
  t.signatures = {TaggedSignature{1, Bytes{}, Bytes(1, pad)}};
  return t;
}

TEST(StoreFaultRecoveryParents, TheHeldPoolSaysWhetherAnIdIsHeldUnderAnyEncoding) {
  HeldPool pool;
  EXPECT_FALSE(pool.holds_id(id_of(7)));
  pool.park(held_vertex(1), "a", id_of(1));
  pool.park(held_vertex(2), "b", id_of(2));
  EXPECT_TRUE(pool.holds_id(id_of(7)));
  EXPECT_EQ(pool.take_children(id_of(1)).size(), 1u);
  EXPECT_TRUE(pool.holds_id(id_of(7)));
  EXPECT_EQ(pool.take_children(id_of(2)).size(), 1u);
  EXPECT_FALSE(pool.holds_id(id_of(7)));
  HeldPool one(HeldLimits{1, HELD_MAX_BYTES, HELD_TTL_SECS});
  one.park(held_vertex(1), "a", id_of(1));
  Transaction other = held_vertex(3);
  other.tx_id = id_of(8);
  one.park(other, "a", id_of(1));  // puts the first out
  EXPECT_FALSE(one.holds_id(id_of(7)));
  EXPECT_TRUE(one.holds_id(id_of(8)));
}

// The apply loop on the development genesis, its clock the test's.
struct AskingLoop {
  LoopWorld w;
  SteadyClock::time_point now = t0;
  std::unique_ptr<ApplyLoop> loop;

  explicit AskingLoop(bool ask_backfill = true) {
    ApplyLoopContext c = w.context();
    c.held_now = [this] { return now; };
    c.ask_backfill = ask_backfill;
    loop = std::make_unique<ApplyLoop>(std::move(c));
  }
  // A chain of `n` transfers, each of another key on the one before, the first on the tips.
  std::vector<Transaction> chain(std::size_t n) {
    std::vector<Transaction> out;
    for (std::size_t i = 0; i < n; ++i) {
      std::optional<std::vector<TxId>> parents;
      if (i > 0) parents = std::vector<TxId>{out.back().tx_id};
      out.push_back(w.transfer_tx(i, w.world.nonce_of(w.key(i).id), kGenesisTs + 20 + static_cast<Timestamp>(i), parents));
    }
    return out;
  }
  // What the loop put on the gossip queue since the last call.
  std::vector<p2p::P2pMessage> sent() {
    std::vector<p2p::P2pMessage> out;
    while (auto m = w.ch.gossip.receiver.try_receive()) out.push_back(std::move(*m));
    return out;
  }
  std::vector<TxId> asked() {
    std::vector<TxId> out;
    for (const auto& m : sent())
      if (const auto* r = std::get_if<p2p::RequestVertex>(&m)) out.push_back(r->tx_id);
    return out;
  }
  void at(std::chrono::milliseconds since_t0) {
    now = t0 + since_t0;
    loop->ask_parents();
  }
};

TEST(StoreFaultRecoveryParentsLoop, AHeldChildAsksForItsParentUntilItComes) {
  LogCapture logs;
  AskingLoop a;
  const auto txs = a.chain(2);
  a.loop->process(txs[1], std::string("peer-a"), false, nullptr);
  ASSERT_EQ(a.loop->held().len(), 1u);
  a.at(0ms);
  EXPECT_TRUE(a.sent().empty());
  a.at(1s);
  EXPECT_EQ(a.asked(), std::vector<TxId>{txs[0].tx_id});
  a.at(6s);
  EXPECT_TRUE(a.sent().empty());  // its ask is outstanding
  a.at(7s);
  EXPECT_EQ(a.asked(), std::vector<TxId>{txs[0].tx_id});

  a.loop->process(txs[0], std::string("peer-b"), false, nullptr);  // the answer
  ASSERT_TRUE(a.loop->step_ready());
  EXPECT_TRUE(a.w.stored(txs[1].tx_id));
  EXPECT_EQ(a.loop->asker().wanted(), 0u);
  a.at(60s);
  EXPECT_TRUE(a.asked().empty());

  const std::string out = logs.take();
  const auto began = lines_saying(out, "backfill: asking peers for the missing parents of held vertices");
  ASSERT_EQ(began.size(), 1u) << out;
  EXPECT_EQ(field_of(began[0], "tx_id"), txs[0].tx_id.to_hex()) << began[0];
  EXPECT_EQ(field_of(began[0], "peer"), "peer-a") << began[0];
  const auto ended = lines_saying(out, "backfill: no parent of a held vertex is wanted any more");
  ASSERT_EQ(ended.size(), 1u) << out;
  EXPECT_NE(ended[0].find("asks=2 backfill_requests=0 given_up=0 ms=6000"), std::string::npos) << ended[0];
}

TEST(StoreFaultRecoveryParentsLoop, AChildOfAHeldVertexWaitsForItWithoutAnAsk) {
  AskingLoop a;
  const auto txs = a.chain(3);
  a.loop->process(txs[1], std::string("peer-a"), false, nullptr);
  a.loop->process(txs[2], std::string("peer-a"), false, nullptr);  // its parent is held
  a.at(1s);
  EXPECT_EQ(a.asked(), std::vector<TxId>{txs[0].tx_id});
  a.loop->process(txs[0], std::string("peer-a"), false, nullptr);
  while (a.loop->step_ready()) {
  }
  EXPECT_TRUE(a.w.stored(txs[2].tx_id));
  EXPECT_EQ(a.loop->asker().wanted(), 0u);
}

TEST(StoreFaultRecoveryParentsLoop, AnAskedParentThatLacksAParentWidensTheAskToABackfillUnlessMetered) {
  for (const bool unmetered : {true, false}) {
    SCOPED_TRACE(unmetered ? "unmetered" : "metered");
    LogCapture logs;
    AskingLoop a(unmetered);
    const auto tips = a.w.world.tips();
    const auto txs = a.chain(3);
    a.loop->process(txs[2], std::string("peer-a"), false, nullptr);
    a.at(1s);
    EXPECT_EQ(a.asked(), std::vector<TxId>{txs[1].tx_id});
    a.loop->process(txs[1], std::string("peer-a"), false, nullptr);  // the answer, itself short of a parent
    a.at(1s);  // at once
    const auto sent = a.sent();
    ASSERT_EQ(sent.size(), unmetered ? 2u : 1u);
    EXPECT_EQ(std::get<p2p::RequestVertex>(sent[0]).tx_id, txs[0].tx_id);
    if (unmetered) {
      EXPECT_EQ(std::get<p2p::BackfillRequest>(sent[1]).known_tips, tips);
    }
    a.loop->process(txs[0], std::string("peer-a"), false, nullptr);
    while (a.loop->step_ready()) {
    }
    EXPECT_TRUE(a.w.stored(txs[2].tx_id));
    EXPECT_EQ(a.loop->asker().wanted(), 0u);
    const auto ended = lines_saying(logs.take(), "backfill: no parent of a held vertex is wanted any more");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(field_of(ended[0], "backfill_requests"), unmetered ? "1" : "0") << ended[0];
  }
}

}  // namespace
}  // namespace parents_test
}  // namespace tesmir::node::test

// Asking peers for the parent a held vertex lacks: the asker's pace on its own (one ask at a
// time for an id, the waits, the rate, the groups' turns, the bound, the back-fill for a deep
// gap), the held pool's answer to "is this id held", and the apply loop asking as it holds a
// child and falling silent once the parent comes.
#include <gtest/gtest.h>

#include <map>

#include "node/apply_fixture.hpp"
#include "node/held_pool.hpp"
#include "node/named_ids.hpp"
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

// Ids past 256 of one kind: `a`, then `n` in two bytes.
TxId wide_id(std::uint8_t a, std::uint16_t n) {
  TxId t = id_of(a);
  t.bytes[1] = static_cast<std::uint8_t>(n & 0xff);
  t.bytes[2] = static_cast<std::uint8_t>(n >> 8);
  return t;
}

// A child's origin: its peer, and the group of the connection it came in by ("" for none).
VertexOrigin from(std::string peer, std::string group = {}) { return VertexOrigin{std::move(peer), std::move(group)}; }

std::vector<TxId> ids(const ParentAsks& a) {
  std::vector<TxId> out;
  for (const auto& v : a.vertices) out.push_back(v.id);
  return out;
}

TEST(StoreFaultRecoveryParents, AnIdIsAskedForOnceAtATimeWithWaitsThatDoubleThenGivenUp) {
  ParentAsker asker;
  const TxId p = id_of(1);
  asker.want(p, from("peer-a"), false, t0);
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
  asker.want(p, from("peer-a"), false, t0);
  asker.want(p, from("peer-b"), false, t0 + 500ms);  // a second child of the same parent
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

// The asks of ten wants, each answered at once or never. An ask reaches every peer, and each that
// lacks the id charges the miss, so answered or not each ask costs the miss: one at once, and
// after the first the credit allows one a second, never more than four in any window of a second
// and a margin.
TEST(StoreFaultRecoveryParents, AllAsksKeepToTheCreditAPeerGivesOneSource) {
  struct Row {
    const char* name;
    bool answered;
    std::size_t at_once;
    std::chrono::milliseconds last;
  };
  for (const Row row : {Row{"answered", true, 1, 9'250ms}, Row{"never answered", false, 1, 9'250ms}}) {
    SCOPED_TRACE(row.name);
    ParentAsker asker;
    for (std::uint8_t i = 0; i < 10; ++i) asker.want(id_of(1, i), from("peer-a"), false, t0);
    std::vector<SteadyClock::time_point> sent;
    // An answer comes after its ask went: the asks of one instant are taken one call at a time.
    for (auto [now, calls] = std::pair{t0, 0}; sent.size() < 10 && calls < 100; ++calls) {
      for (const auto& a : asker.take_due(now).vertices) {
        sent.push_back(now);
        if (row.answered) asker.settle(a.id);
      }
      const auto next = asker.next_due();
      if (!next) break;            // every want answered
      now = std::max(*next, now);  // a want due since then is due now
    }
    ASSERT_EQ(sent.size(), 10u);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), t0 + 1s), static_cast<long>(row.at_once));
    for (std::size_t i = 4; i < sent.size(); ++i) EXPECT_GE(sent[i] - sent[i - 4], kParentAskWindow) << i;
    EXPECT_EQ(sent[9], t0 + row.last);
    EXPECT_EQ(asker.vertex_asks(), 10u);
  }
}

// The peer answering: the asker's RequestVertex asks go to a RequestAdmission that takes the
// asking node as one source, and a stored parent's answer settles its want. Asks for 400
// parents nobody has (the children of eight flooding identities of one group) and for ten the
// peer stores: the peer refuses none of them for the rate (each refusal would spend one of the
// id's asks), and the ten are answered in a few seconds.
TEST(StoreFaultRecoveryParents, ThePeerRefusesNoAskForTheRateAlone) {
  ParentAsker asker;
  RequestAdmission peer;
  for (std::uint16_t k = 0; k < 400; ++k)
    asker.want(wide_id(2, k), from("flood-" + std::to_string(k % 8), "127.0.4.0/24"), false, t0);
  for (std::uint16_t k = 0; k < 10; ++k) asker.want(wide_id(1, k), from("honest"), false, t0 + 3s);
  unsigned asks = 0, admitted = 0, honest_answered = 0;
  std::optional<SteadyClock::time_point> last_honest;
  for (auto now = t0; now < t0 + 60s;) {
    for (const auto& a : asker.take_due(now).vertices) {
      const bool stored = a.id.bytes[0] == 1;
      ++asks;
      if (!peer.admit_vertex(a.id, now, std::string_view("H"), [stored] { return std::optional<bool>(stored); })) continue;
      ++admitted;
      peer.settle_vertex(std::string_view("H"), stored);
      if (stored) {
        asker.settle(a.id);  // the answer comes
        ++honest_answered;
        last_honest = now;
      }
    }
    const auto next = asker.next_due();
    if (!next) break;
    now = std::max(*next, now + 1ms);
  }
  ASSERT_GT(asks, 20u);
  EXPECT_EQ(admitted, asks) << "the peer refused " << asks - admitted << " of " << asks << " asks for the rate alone";
  EXPECT_EQ(honest_answered, 10u);
  ASSERT_TRUE(last_honest);
  // Turn about with the flood's group, an ask a second.
  EXPECT_LE(*last_honest - t0, 24s);
}

TEST(StoreFaultRecoveryParents, DueAsksTakeTurnsAmongThePeersInLine) {
  ParentAsker asker;
  // A peer whose eight children name parents nobody has, then an honest peer's one child.
  for (std::uint8_t i = 0; i < 8; ++i) asker.want(id_of(1, i), from("flood"), false, t0);
  const TxId honest = id_of(2);
  asker.want(honest, from("honest"), false, t0 + 10ms);
  std::vector<ParentAsk> asked;
  for (auto now = t0 + 2s; asked.size() < 3;) {
    for (auto& a : asker.take_due(now).vertices) asked.push_back(std::move(a));
    now = *asker.next_due();
  }
  EXPECT_EQ(asked[0].id, honest);     // of the peers new to the line, the newest first
  EXPECT_EQ(asked[1].peer, "flood");  // then the other, and, served, it takes its turns
  EXPECT_EQ(asked[2].peer, "flood");
}

TEST(StoreFaultRecoveryParents, PastTheBoundTheOldestWantOfThePeerWithMostGoes) {
  ParentAsker asker(4);
  asker.want(id_of(1, 1), from("a"), false, t0);
  asker.want(id_of(2, 1), from("b"), false, t0);
  asker.want(id_of(1, 2), from("a"), false, t0);
  asker.want(id_of(2, 2), from("b"), false, t0);
  asker.want(id_of(1, 3), from("a"), false, t0);  // a holds the most: its oldest goes
  EXPECT_FALSE(asker.wants(id_of(1, 1)));
  EXPECT_TRUE(asker.wants(id_of(2, 1)));
  asker.want(id_of(3, 1), from("c"), false, t0);  // a and b tie at two: b's oldest is older than a's
  EXPECT_FALSE(asker.wants(id_of(2, 1)));
  EXPECT_TRUE(asker.wants(id_of(1, 2)));
  EXPECT_TRUE(asker.wants(id_of(3, 1)));
  EXPECT_EQ(asker.wanted(), 4u);
  EXPECT_EQ(asker.put_out(), 2u);
  EXPECT_TRUE(ids(ParentAsker(0).take_due(t0)).empty());
}

// Identities are free, addresses are not: the bound and the turns go by the group of the
// connection a child came in by. A crowd of fresh identities from one group puts out its own
// wants, and an honest group's want is asked beside them within a moment.
TEST(StoreFaultRecoveryParentsGroups, FreshIdentitiesOfOneGroupPutOutTheirOwnWantsNotAnotherGroups) {
  ParentAsker asker;
  const TxId honest_a = id_of(1, 1), honest_b = id_of(1, 2);
  asker.want(honest_a, from("honest", "127.0.3.0/24"), false, t0);
  asker.want(honest_b, from("honest", "127.0.3.0/24"), false, t0);
  for (std::uint16_t i = 0; i < kParentWants; ++i)
    asker.want(wide_id(2, i), from("fresh-" + std::to_string(i), "127.0.4.0/24"), false, t0 + 1ms);
  EXPECT_TRUE(asker.wants(honest_a));
  EXPECT_TRUE(asker.wants(honest_b));
}

TEST(StoreFaultRecoveryParentsGroups, AnHonestGroupsWantIsAskedWithinAMomentBesideACrowdOfIdentities) {
  ParentAsker asker;
  for (std::uint16_t p = 0; p < 200; ++p)
    for (std::uint16_t k = 0; k < 5; ++k)
      asker.want(wide_id(2, p * 5 + k), from("fresh-" + std::to_string(p), "127.0.4.0/24"), false, t0);
  const TxId honest = id_of(1, 1);
  asker.want(honest, from("honest", "127.0.3.0/24"), false, t0 + 10ms);
  std::optional<SteadyClock::time_point> asked;
  for (auto now = t0; !asked && now < t0 + 120s;) {
    for (const auto& a : asker.take_due(now).vertices)
      if (a.id == honest) asked = now;
    const auto next = asker.next_due();
    if (!next) break;
    now = *next;
  }
  ASSERT_TRUE(asked);
  // Behind the crowd's group, in line before it: one turn at the miss's pace.
  EXPECT_LE(*asked - t0, 2250ms) << "first asked after " << std::chrono::duration_cast<std::chrono::milliseconds>(*asked - t0).count()
                             << " ms";
}

// Groups take turns in order of arrival: a new group goes behind every group waiting before
// it, so that groups arriving faster than the pace allows hold back no want that fell due before
// them. One honest want, asked once; from then on a new group every half second, each wanting a
// parent nobody has.
TEST(StoreFaultRecoveryParentsGroups, AGroupWaitsNoTurnForAGroupThatCameAfterIt) {
  ParentAsker asker;
  const TxId honest = wide_id(1, 0);
  asker.want(honest, from("h", "127.0.8.0/24"), false, t0);
  ASSERT_EQ(asker.take_due(t0 + 1s).vertices.size(), 1u);
  const SteadyClock::time_point honest_due = t0 + 1s + kParentAskRetry;
  std::uint16_t next = 0;
  std::map<Bytes32, SteadyClock::time_point> came;
  SteadyClock::time_point now = t0 + 1s;
  SteadyClock::time_point next_group = t0 + 2s;
  std::size_t ahead = 0;  // asks of groups that came after the honest want fell due, before it
  std::optional<SteadyClock::time_point> asked;
  while (!asked && now < t0 + 120s) {
    while (next_group <= now) {
      const TxId id = wide_id(2, next);
      asker.want(id, from("g" + std::to_string(next), "127.1." + std::to_string(next) + ".0/24"), false, next_group);
      came[id.bytes] = next_group;
      ++next;
      next_group += 500ms;
    }
    for (const auto& v : asker.take_due(now).vertices) {
      if (v.id == honest) asked = now;
      else if (!asked && came[v.id.bytes] > honest_due) ++ahead;
    }
    const auto due = asker.next_due();
    now = std::min(due ? std::max(*due, now + 1ms) : now + 100ms, next_group);
  }
  ASSERT_TRUE(asked) << "the honest want was not asked for again within two minutes";
  EXPECT_EQ(ahead, 0u) << "groups that came after the honest want fell due were asked first";
  // The groups due before it, each an ask a second at the miss's pace.
  EXPECT_LE(*asked - honest_due, 12s);
}

TEST(StoreFaultRecoveryParents, ADeepGapAsksForABackfillAtMostOncePerInterval) {
  ParentAsker asker;
  asker.want(id_of(1), from("a"), false, t0);
  EXPECT_FALSE(asker.take_due(t0 + 1s).backfill);  // one missing parent: the vertex alone
  asker.want(id_of(2), from("a"), true, t0 + 2s);        // an asked-for parent lacked one in turn
  EXPECT_EQ(asker.next_due(), t0 + 2s);             // nothing else brings it: asked for at once
  EXPECT_TRUE(asker.take_due(t0 + 2s).backfill);
  asker.want(id_of(3), from("a"), true, t0 + 4s);
  const ParentAsks again = asker.take_due(t0 + 5s);
  EXPECT_EQ(again.vertices.size(), 1u);
  EXPECT_FALSE(again.backfill);  // within the interval of the last one
  // A want told later that it is deep becomes so; the next ask of a deep want past the interval
  // asks again.
  asker.want(id_of(1), from("a"), true, t0 + 6s);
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
  // What the inbound loop would note of what peers named.
  std::shared_ptr<NamedIds> named = std::make_shared<NamedIds>();

  explicit AskingLoop(bool ask_backfill = true, HeldLimits limits = {}) {
    ApplyLoopContext c = w.context(limits);
    c.held_now = [this] { return now; };
    c.ask_backfill = ask_backfill;
    c.named = named;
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
    a.at(1250ms);  // as soon as the pace allows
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

// A vertex's id covers its body alone: a relay can send a wanted parent with its signatures
// spoiled under the same id. Held for a parent of its own, that copy pauses the want; refused
// once its parent comes, the want is asked for again, and the genuine parent lets the child in.
TEST(StoreFaultRecoveryParentsLoop, ASpoiledCopyOfAWantedParentPausesTheWantAndItsRefusalResumesIt) {
  AskingLoop a;
  const auto txs = a.chain(3);
  a.loop->process(txs[2], std::string("honest"), false, nullptr);  // held: txs[1] is missing
  a.at(1s);
  EXPECT_EQ(a.asked(), std::vector<TxId>{txs[1].tx_id});
  Transaction spoiled = txs[1];
  ASSERT_FALSE(spoiled.signatures.empty());
  ASSERT_FALSE(spoiled.signatures[0].signature.empty());
  spoiled.signatures[0].signature[0] ^= 0xff;
  ASSERT_EQ(spoiled.compute_tx_id(), txs[1].tx_id);
  a.loop->process(spoiled, std::string("hostile"), false, nullptr);  // held: txs[0] is missing
  EXPECT_TRUE(a.loop->asker().paused(txs[1].tx_id));
  a.at(1250ms);
  EXPECT_EQ(a.asked(), std::vector<TxId>{txs[0].tx_id});  // the copy's parent, as soon as the pace allows
  a.at(8s);
  EXPECT_EQ(a.asked(), std::vector<TxId>{txs[0].tx_id}) << "a paused want is not asked for";
  a.loop->process(txs[0], std::string("honest"), false, nullptr);
  while (a.loop->step_ready()) {
  }
  ASSERT_FALSE(a.w.stored(txs[1].tx_id)) << "the spoiled copy was applied";
  EXPECT_EQ(a.loop->held().len(), 1u) << "the honest child is still held";
  ASSERT_TRUE(a.loop->asker().wants(txs[1].tx_id)) << "the genuine parent is wanted no more";
  EXPECT_FALSE(a.loop->asker().paused(txs[1].tx_id));
  a.at(9s);
  EXPECT_EQ(a.asked(), std::vector<TxId>{txs[1].tx_id});
  a.loop->process(txs[1], std::string("honest"), false, nullptr);
  while (a.loop->step_ready()) {
  }
  EXPECT_TRUE(a.w.stored(txs[2].tx_id));
  EXPECT_EQ(a.loop->asker().wanted(), 0u);
}

// The pool puts out a spoiled copy of a wanted parent by its bound (the peer that sent it holds
// the most) or by its age while a child of the parent still waits: the paused want is asked for
// again.
TEST(StoreFaultRecoveryParentsLoop, AWantPausedForACopyThePoolPutsOutIsAskedForAgain) {
  for (const bool by_age : {false, true}) {
    SCOPED_TRACE(by_age ? "age" : "bound");
    AskingLoop a(true, by_age ? HeldLimits{HELD_MAX, HELD_MAX_BYTES, 10} : HeldLimits{3, HELD_MAX_BYTES, HELD_TTL_SECS});
    const auto txs = a.chain(3);
    a.loop->process(txs[2], std::string("honest"), false, nullptr);  // held: txs[1] is missing
    a.at(1s);
    ASSERT_EQ(a.asked(), std::vector<TxId>{txs[1].tx_id});
    Transaction spoiled = txs[1];
    spoiled.signatures[0].signature[0] ^= 0xff;
    a.loop->process(spoiled, std::string("hostile"), false, nullptr);  // held for txs[0]: pauses txs[1]
    ASSERT_TRUE(a.loop->asker().paused(txs[1].tx_id));
    if (by_age) {
      // Another child of txs[1], held after the copy, outlives it.
      a.now = t0 + 5s;
      a.loop->process(a.w.transfer_tx(3, a.w.world.nonce_of(a.w.key(3).id), kGenesisTs + 30, std::vector<TxId>{txs[1].tx_id}),
                      std::string("honest"), false, nullptr);
      a.now = t0 + 11s;
    }
    // Vertices of the hostile peer on parents nobody has: by the bound, the second puts out the
    // oldest of the peer holding the most, the copy; by age, the first finds it expired.
    for (std::uint16_t k = 0; k < (by_age ? 1 : 2); ++k)
      a.loop->process(a.w.transfer_tx(5 + k, a.w.world.nonce_of(a.w.key(5 + k).id), kGenesisTs + 40 + k,
                                      std::vector<TxId>{wide_id(0x77, k)}),
                      std::string("hostile"), false, nullptr);
    ASSERT_FALSE(a.loop->held().holds_id(txs[1].tx_id)) << "the spoiled copy is still held";
    ASSERT_NE(a.loop->held().first_child(txs[1].tx_id), nullptr) << "no child waits for txs[1]";
    EXPECT_FALSE(a.loop->asker().paused(txs[1].tx_id));
    bool asked_again = false;
    for (int s = 12; s < 300 && !asked_again; ++s) {
      a.at(std::chrono::seconds(s));
      for (const TxId& id : a.asked()) asked_again = asked_again || id == txs[1].tx_id;
    }
    EXPECT_TRUE(asked_again) << "the child waits for a parent nobody asks for";
  }
}

// A refused copy that no child waits for leaves nothing wanted; one whose children wait and that
// was never wanted (a copy of it was held when they came) is asked for.
TEST(StoreFaultRecoveryParentsLoop, ARefusedParentIsAskedForOnlyWhileChildrenWait) {
  AskingLoop a;
  const auto txs = a.chain(3);
  Transaction spoiled = txs[1];
  spoiled.signatures[0].signature[0] ^= 0xff;
  a.loop->process(spoiled, std::string("hostile"), false, nullptr);  // held: txs[0] is missing
  a.loop->process(txs[2], std::string("honest"), false, nullptr);    // its parent's copy is held
  EXPECT_FALSE(a.loop->asker().wants(txs[1].tx_id));
  a.loop->process(txs[0], std::string("honest"), false, nullptr);
  while (a.loop->step_ready()) {
  }
  ASSERT_TRUE(a.loop->asker().wants(txs[1].tx_id));
  a.loop->process(txs[1], std::string("honest"), false, nullptr);
  while (a.loop->step_ready()) {
  }
  EXPECT_TRUE(a.w.stored(txs[2].tx_id));
  EXPECT_EQ(a.loop->asker().wanted(), 0u);
}

// A child whose parent no peer brings after every ask counts against the peer that sent it, as a
// refused vertex does.
TEST(StoreFaultRecoveryParentsLoop, AWantGivenUpChargesThePeerThatSentTheChild) {
  AskingLoop a;
  const auto txs = a.chain(2);
  a.loop->process(txs[1], VertexOrigin{"peer-a", "127.0.4.0/24"}, false, nullptr);
  for (const auto at : {1s, 7s, 19s, 43s, 91s, 151s}) a.at(at);
  EXPECT_EQ(a.loop->asker().vertex_asks(), 6u);
  EXPECT_EQ(a.w.budget->rejections("peer-a"), 0u);
  a.at(211s);
  EXPECT_EQ(a.loop->asker().given_up(), 1u);
  EXPECT_EQ(a.w.budget->rejections("peer-a"), 1u);
}

// The back-fill request's line is caused by the children a peer sent: it draws from that
// peer's share of the log, as the line that opens a run of asks does.
TEST(StoreFaultRecoveryParentsLoop, TheBackfillRequestLineDrawsFromThePeersLogShare) {
  LogCapture logs;
  LoopWorld w;
  SteadyClock::time_point now = t0;
  ApplyLoopContext c = w.context();
  c.held_now = [&now] { return now; };
  c.ask_backfill = true;
  auto budget = std::make_shared<LogBudget>(LogBudgetSettings{.lines_per_source = 1, .lines_per_window = 100});
  budget->bind_peer("peer-a", "127.0.4.0/24");
  c.log_budget = budget;
  ApplyLoop loop(std::move(c));
  std::vector<Transaction> txs;
  for (std::size_t i = 0; i < 3; ++i) {
    std::optional<std::vector<TxId>> parents;
    if (i > 0) parents = std::vector<TxId>{txs.back().tx_id};
    txs.push_back(w.transfer_tx(i, w.world.nonce_of(w.key(i).id), kGenesisTs + 20 + static_cast<Timestamp>(i), parents));
  }
  loop.process(txs[2], std::string("peer-a"), false, nullptr);
  now = t0 + 1s;
  loop.ask_parents();  // the run's first line spends the peer's share
  loop.process(txs[1], std::string("peer-a"), false, nullptr);
  now = t0 + 1250ms;  // the pace's room for the next ask
  loop.ask_parents();
  bool backfill = false;
  while (auto m = w.ch.gossip.receiver.try_receive()) backfill = backfill || std::holds_alternative<p2p::BackfillRequest>(*m);
  ASSERT_TRUE(backfill);
  const std::string out = logs.take();
  EXPECT_EQ(lines_saying(out, "backfill: asking peers for the missing parents of held vertices").size(), 1u) << out;
  EXPECT_TRUE(lines_saying(out, "backfill: sending BackfillRequest").empty()) << out;
}

// A walk back of 37 parents from a tip a peer announced, each asked as soon as the one before it
// is answered (the parent of an answer to an ask of a walk is its next step), beside `groups` address
// groups each wanting one parent nobody has, wanted a few seconds before the walk began. How
// long the walk took and how many asks the groups had meanwhile.
struct AskerWalk {
  std::chrono::milliseconds took{0};
  std::size_t hostile = 0;
};
AskerWalk asker_walk(std::size_t groups) {
  ParentAsker asker;
  for (std::size_t g = 0; g < groups; ++g)
    asker.want(wide_id(2, static_cast<std::uint16_t>(g)), from("h" + std::to_string(g), "127.1." + std::to_string(g) + ".0/24"),
               false, t0);
  const auto began = t0 + 5s;
  std::uint16_t step = 0;
  asker.want(wide_id(1, step), from("m", "127.0.0.0/24"), false, began, Evidence::Walk);
  AskerWalk out;
  for (auto now = t0; now < t0 + 1h;) {
    for (const auto& a : asker.take_due(now).vertices) {
      if (a.id.bytes[0] != 1) {
        out.hostile += now >= began;
        continue;
      }
      asker.settle(a.id);  // answered at once; the answer lacks its parent in turn
      if (++step == 37) {
        out.took = std::chrono::duration_cast<std::chrono::milliseconds>(now - began);
        return out;
      }
      asker.want(wide_id(1, step), from("m", "127.0.0.0/24"), true, now, Evidence::Walk);
    }
    const auto next = asker.next_due();
    if (!next) break;
    now = std::max(*next, now + 1ms);
  }
  ADD_FAILURE() << "the walk did not end beside " << groups << " groups";
  return out;
}

// The walk beside a hundred or three hundred groups of lone wants keeps three asks in four: it
// takes at most a third longer than alone, and the groups have one ask in four meanwhile.
TEST(StallFreeAsker, AWalkBackFromANamedIdKeepsThreeAsksInFourBesideLoneWantsOfManyGroups) {
  const AskerWalk alone = asker_walk(0);
  EXPECT_EQ(alone.hostile, 0u);
  for (const std::size_t groups : {100u, 300u}) {
    SCOPED_TRACE(groups);
    const AskerWalk crowded = asker_walk(groups);
    EXPECT_LE(crowded.took, alone.took * 4 / 3 + 1s) << "alone " << alone.took.count() << " ms, beside them "
                                                     << crowded.took.count() << " ms";
    EXPECT_LE(crowded.hostile, 37u / (kLesserAskTurn - 1) + 1);
    EXPECT_GE(crowded.hostile, 37u / (kLesserAskTurn - 1) - 1);  // not starved either
  }
}

// What a peer shows of a wanted id orders it: a want raised by a peer's word (a named id that
// came after the want was made) goes before every lone want in line, and one named as it is made
// is asked at the next room after its first wait, however many lone groups asked before it.
TEST(StallFreeAsker, AWantAPeerVouchedForGoesBeforeTheLoneWantsInLine) {
  struct Row {
    const char* name;
    bool raised_later;  // named after it was made, not as it was made
  };
  for (const Row row : {Row{"named as it is made", false}, Row{"named later", true}}) {
    SCOPED_TRACE(row.name);
    ParentAsker asker;
    for (std::uint16_t g = 0; g < 100; ++g)
      asker.want(wide_id(2, g), from("h" + std::to_string(g), "127.1." + std::to_string(g) + ".0/24"), false, t0);
    const TxId wanted = id_of(1, 1);
    const auto made = t0 + 10s;
    std::optional<SteadyClock::time_point> asked;
    const auto raised = made + 500ms;  // before its first wait ends
    for (auto now = t0; !asked && now < t0 + 120s;) {
      if (now >= made && !asker.wants(wanted)) {
        asker.want(wanted, from("m", "127.0.0.0/24"), false, now, row.raised_later ? Evidence::Lone : Evidence::Named);
        if (row.raised_later) {
          EXPECT_EQ(asker.evidence(wanted), Evidence::Lone);
        }
      }
      if (row.raised_later && now >= raised && asker.evidence(wanted) == Evidence::Lone) {
        EXPECT_TRUE(asker.raise(wanted, Evidence::Named));
      }
      for (const auto& a : asker.take_due(now).vertices)
        if (a.id == wanted) asked = now;
      const auto next = asker.next_due();
      auto step = next ? std::max(*next, now + 1ms) : now + 100ms;
      for (const auto event : {made, raised})
        if (event > now) step = std::min(step, event);
      now = step;
    }
    ASSERT_TRUE(asked);
    // A second's wait for a parent on its way, then at most a second for the pace's room.
    EXPECT_LE(*asked - made, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(*asked - made).count() << " ms";
    EXPECT_EQ(asker.evidence(wanted), Evidence::Named);
    EXPECT_FALSE(asker.raise(id_of(9), Evidence::Named));  // what is not wanted stays so
  }
}

// The loop gives each want the evidence the peers showed of it: the parent of an answer to an
// ask is the next step of the same line, at the level of that ask (a group's own answer to a lone
// ask lifts nothing, another group's names it), a child whose sender announced it begins a walk,
// a child whose other parents are stored here vouches for its missing one, and so does a peer
// that named the child or the parent, as the want is made or afterwards. A child whose only
// parent is missing, or whose other parents are missing too, names its parent alone.
TEST(StallFreeAsker, TheLoopGivesEachWantTheEvidenceThePeersShowedOfIt) {
  enum class Case : std::uint8_t { OnlyParent, OtherStored, OtherMissing, ChildNamedBefore, ChildNamedAfter,
                                   ParentNamed, SenderNamesChild, AnswerToLone, AnswerToLoneByOther, AnswerToNamed,
                                   AnswerToWalk, LateAnswerToWalk };
  struct Row {
    Case c;
    Evidence expected;
  };
  for (const Row row : {Row{Case::OnlyParent, Evidence::Lone}, Row{Case::OtherStored, Evidence::Named},
                        Row{Case::OtherMissing, Evidence::Lone}, Row{Case::ChildNamedBefore, Evidence::Named},
                        Row{Case::ChildNamedAfter, Evidence::Named}, Row{Case::ParentNamed, Evidence::Named},
                        Row{Case::SenderNamesChild, Evidence::Walk}, Row{Case::AnswerToLone, Evidence::Lone},
                        Row{Case::AnswerToLoneByOther, Evidence::Named}, Row{Case::AnswerToNamed, Evidence::Named},
                        Row{Case::AnswerToWalk, Evidence::Walk}, Row{Case::LateAnswerToWalk, Evidence::Walk}}) {
    SCOPED_TRACE(static_cast<int>(row.c));
    AskingLoop a;
    const std::vector<TxId> stored_tips = a.w.world.tips();
    auto txs = a.chain(3);
    TxId wanted = txs[1].tx_id;
    Transaction child = txs[2];
    if (row.c == Case::OtherStored || row.c == Case::OtherMissing) {
      std::vector<TxId> parents{txs[1].tx_id, row.c == Case::OtherStored ? stored_tips.front() : id_of(0xee)};
      child = a.w.transfer_tx(2, a.w.world.nonce_of(a.w.key(2).id), kGenesisTs + 40, parents);
    }
    if (row.c == Case::ChildNamedBefore) a.named->note(std::vector<TxId>{child.tx_id});
    if (row.c == Case::ParentNamed) a.named->note(std::vector<TxId>{wanted});
    if (row.c == Case::SenderNamesChild) a.named->note(std::vector<TxId>{child.tx_id}, "peer-a");
    const bool answer = row.c == Case::AnswerToLone || row.c == Case::AnswerToLoneByOther ||
                        row.c == Case::AnswerToNamed || row.c == Case::AnswerToWalk || row.c == Case::LateAnswerToWalk;
    if (answer) {
      // txs[2] was held first, and its parent txs[1] wanted; txs[1] comes as the answer.
      a.loop->process(txs[2], std::string("peer-a"), false, nullptr);
      if (row.c == Case::AnswerToNamed) a.named->note(std::vector<TxId>{txs[2].tx_id});
      if (row.c == Case::AnswerToWalk || row.c == Case::LateAnswerToWalk)
        a.named->note(std::vector<TxId>{txs[2].tx_id}, "peer-a");
      a.at(1s);
      ASSERT_EQ(a.asked(), std::vector<TxId>{txs[1].tx_id});
      if (row.c == Case::LateAnswerToWalk) {
        // Unanswered by its next try, the step is asked again below the walk's level; the
        // answer that comes then takes the walk on all the same.
        a.at(1s + kParentAskRetry);
        ASSERT_EQ(a.asked(), std::vector<TxId>{txs[1].tx_id});
        ASSERT_EQ(a.loop->asker().evidence(txs[1].tx_id), Evidence::Named);
      }
      child = txs[1];
      wanted = txs[0].tx_id;
    }
    // The answer comes from the sender of the child it was asked for, but for one row.
    a.loop->process(child, std::string(row.c == Case::AnswerToLoneByOther ? "peer-b" : "peer-a"), false, nullptr);
    ASSERT_TRUE(a.loop->asker().wants(wanted));
    if (row.c == Case::ChildNamedAfter) {
      EXPECT_EQ(a.loop->asker().evidence(wanted), Evidence::Lone);
      a.named->note(std::vector<TxId>{child.tx_id});
      a.at(1s);  // the loop takes what was named as it asks
    }
    EXPECT_EQ(a.loop->asker().evidence(wanted), row.expected);
  }
}

// A source's word for what it sends itself lifts only a few of its wants: children that link to
// what this node stores, or whose parent or own id their sender announced, lift the first
// kOwnWordWants of that sender's wants above Lone and leave the rest lone, while another source's
// word lifts any number. An answer to a lone ask is named only by the word of a source other than
// the one whose child the ask was for, once that one's few are spent.
TEST(StallFreeAsker, ASourcesOwnWordLiftsAFewOfItsWantsAndAnotherSourcesWordAnyNumber) {
  enum class Word : std::uint8_t { LinksToStored, SenderNamesParent, SenderNamesChild, OtherNamesParent };
  struct Row {
    Word word;
    std::size_t named;  // of the children's wants
  };
  constexpr std::size_t kChildren = kOwnWordWants + 3;
  for (const Row row : {Row{Word::LinksToStored, kOwnWordWants}, Row{Word::SenderNamesParent, kOwnWordWants},
                        Row{Word::SenderNamesChild, kOwnWordWants}, Row{Word::OtherNamesParent, kChildren}}) {
    SCOPED_TRACE(static_cast<int>(row.word));
    AskingLoop a;
    const TxId stored_tip = a.w.world.tips().front();
    std::size_t named = 0;
    for (std::uint8_t k = 0; k < kChildren; ++k) {
      const TxId missing = id_of(0xd0, k);
      std::vector<TxId> parents{missing};
      if (row.word == Word::LinksToStored) parents.push_back(stored_tip);
      const Transaction child = a.w.transfer_tx(3 + k, a.w.world.nonce_of(a.w.key(3 + k).id), kGenesisTs + 40 + k, parents);
      if (row.word == Word::SenderNamesParent) a.named->note(std::vector<TxId>{missing}, "peer-a");
      if (row.word == Word::SenderNamesChild) a.named->note(std::vector<TxId>{child.tx_id}, "peer-a");
      if (row.word == Word::OtherNamesParent) a.named->note(std::vector<TxId>{missing}, "peer-b");
      a.loop->process(child, std::string("peer-a"), false, nullptr);
      ASSERT_TRUE(a.loop->asker().wants(missing));
      named += a.loop->asker().evidence(missing) != Evidence::Lone;
    }
    EXPECT_EQ(named, row.named);
  }
  // With peer-a's few spent, its answer to an ask for its own child's parent lifts nothing;
  // another source's answer keeps the ask's level.
  for (const bool answered_by_other : {false, true}) {
    SCOPED_TRACE(answered_by_other);
    AskingLoop a;
    const TxId stored_tip = a.w.world.tips().front();
    for (std::uint8_t k = 0; k < kOwnWordWants; ++k)
      a.loop->process(a.w.transfer_tx(3 + k, a.w.world.nonce_of(a.w.key(3 + k).id), kGenesisTs + 40 + k,
                                      std::vector<TxId>{id_of(0xd0, k), stored_tip}),
                      std::string("peer-a"), false, nullptr);
    auto txs = a.chain(3);
    a.named->note(std::vector<TxId>{txs[2].tx_id}, "peer-b");
    a.loop->process(txs[2], std::string("peer-a"), false, nullptr);
    ASSERT_EQ(a.loop->asker().evidence(txs[1].tx_id), Evidence::Named);
    a.at(1s);
    ASSERT_EQ(a.asked().size(), 1u);
    a.loop->process(txs[1], std::string(answered_by_other ? "peer-c" : "peer-a"), false, nullptr);
    ASSERT_TRUE(a.loop->asker().wants(txs[0].tx_id));
    EXPECT_EQ(a.loop->asker().evidence(txs[0].tx_id), answered_by_other ? Evidence::Named : Evidence::Lone);
  }
}

// The shapes of crowd a walk back meets, as the loop ranks their wants (the rows of
// TheLoopGivesEachWantTheEvidenceThePeersShowedOfIt): each group sends one vertex whose parent
// nobody has (lone); or one that links to a stored tip and announces the missing parent
// (named on its own word); or a chain that answers its own asks, each answer's parent the next
// step of its line; or it announces the vertex it sent (a walk of its own, whose parent nobody
// has); or a mix of them. Relayed: the groups' vertices all came in by one relay's group.
enum class CrowdShape : std::uint8_t { Lone, AnnouncedX, SelfAnswering, ShownTip, Mixed };
struct CrowdWalk {
  std::chrono::milliseconds took{0};
  std::size_t hostile = 0;  // asks for the crowd's ids while the walk went on
};
CrowdWalk crowd_proof_walk(CrowdShape shape, std::size_t groups, unsigned chain, bool relayed = false) {
  ParentAsker asker;
  std::map<std::uint16_t, unsigned> answers_left;  // of each self-answering group
  const auto group_of = [&](std::uint16_t g) {
    return relayed ? from("relay", "127.9.0.0/24") : from("h" + std::to_string(g), "127.1." + std::to_string(g) + ".0/24");
  };
  for (std::uint16_t g = 0; g < groups; ++g) {
    CrowdShape s = shape;
    if (shape == CrowdShape::Mixed) s = static_cast<CrowdShape>(g % 4);
    const Evidence level = s == CrowdShape::Lone ? Evidence::Lone : s == CrowdShape::ShownTip ? Evidence::Walk : Evidence::Named;
    asker.want(wide_id(2, g), group_of(g), false, t0, level, s != CrowdShape::Lone);
    if (s == CrowdShape::SelfAnswering) answers_left[g] = chain - 1;
  }
  const auto began = t0 + 5s;
  std::uint16_t step = 0;
  asker.want(wide_id(1, step), from("m", "127.0.0.0/24"), false, began, Evidence::Walk, true);
  CrowdWalk out;
  for (auto now = t0; now < t0 + 1h;) {
    for (const auto& a : asker.take_due(now).vertices) {
      if (a.id.bytes[0] != 1) {
        out.hostile += now >= began;
        const auto g = static_cast<std::uint16_t>(a.id.bytes[1] | (a.id.bytes[2] << 8));
        if (auto left = answers_left.find(g); left != answers_left.end() && left->second > 0) {
          // The group answers at once; the answer's parent is the next step of its line.
          --left->second;
          asker.settle(a.id);
          asker.want(wide_id(static_cast<std::uint8_t>(a.id.bytes[0] + 1), g), group_of(g), true, now,
                     Evidence::Named, true);
        }
        continue;
      }
      asker.settle(a.id);
      if (++step == 37) {
        out.took = std::chrono::duration_cast<std::chrono::milliseconds>(now - began);
        return out;
      }
      asker.want(wide_id(1, step), from("m", "127.0.0.0/24"), true, now, Evidence::Walk, true, step);
    }
    const auto next = asker.next_due();
    if (!next) break;
    now = std::max(*next, now + 1ms);
  }
  ADD_FAILURE() << "the walk did not end beside " << groups << " groups";
  return out;
}

// A walk's first step that its ask did not bring is asked again below the walk's level: a vertex
// shown with a parent nobody has buys one ask at the top. A step of a walk its peer has answered
// before keeps the level for its next try (its answer was lost or refused on the way), however
// many groups wait below it.
TEST(CrowdProofWalkAsker, OnlyAWalksFirstStepFallsBelowItsLevelWhenItsAskGoesUnanswered) {
  for (const unsigned step : {0u, 3u}) {
    SCOPED_TRACE(step);
    ParentAsker asker;
    for (std::uint16_t g = 0; g < 100; ++g)
      asker.want(wide_id(2, g), from("h" + std::to_string(g), "127.1." + std::to_string(g) + ".0/24"), false, t0,
                 Evidence::Named, true);
    const TxId wanted = id_of(1, 1);
    asker.want(wanted, from("m", "127.0.0.0/24"), true, t0, Evidence::Walk, true, step);
    ASSERT_EQ(ids(asker.take_due(t0)), std::vector<TxId>{wanted});
    std::optional<SteadyClock::time_point> again;
    for (auto now = t0 + 1ms; !again && now < t0 + 120s;) {
      for (const auto& a : asker.take_due(now).vertices)
        if (a.id == wanted) again = now;
      now = std::max(*asker.next_due(), now + 1ms);
    }
    ASSERT_TRUE(again);
    EXPECT_EQ(asker.evidence(wanted), step == 0 ? Evidence::Named : Evidence::Walk);
    if (step > 0) {
      EXPECT_LE(*again - t0, kParentAskRetry + 1250ms);  // at the next room after its wait
    }
    EXPECT_EQ(asker.line_level(wanted), Evidence::Walk);
  }
}

// A walk back from a peer's tip keeps three asks in four beside a hundred groups of any shape
// that answers itself, names stored tips, announces ids or chains: none of it lifts a crowd's
// want to the walk's level. A crowd that announces the vertices it sent reaches that level one
// ask for each vertex, and then takes every other ask of it at most.
TEST(CrowdProofWalkAsker, AWalkBackFromAPeersTipKeepsItsPaceBesideEveryShapeOfCrowd) {
  const CrowdWalk alone = crowd_proof_walk(CrowdShape::Lone, 0, 0);
  struct Row {
    const char* name;
    CrowdShape shape;
    unsigned chain;
    bool relayed;
  };
  for (const Row row : {Row{"lone", CrowdShape::Lone, 0, false}, Row{"announced X", CrowdShape::AnnouncedX, 0, false},
                        Row{"chains of 2", CrowdShape::SelfAnswering, 2, false},
                        Row{"chains of 4", CrowdShape::SelfAnswering, 4, false},
                        Row{"chains of 7", CrowdShape::SelfAnswering, 7, false},
                        Row{"mixed, chains of 7", CrowdShape::Mixed, 7, false},
                        Row{"chains of 7 through one relay", CrowdShape::SelfAnswering, 7, true},
                        Row{"shown tips", CrowdShape::ShownTip, 0, false}}) {
    SCOPED_TRACE(row.name);
    const CrowdWalk crowded = crowd_proof_walk(row.shape, 100, row.chain, row.relayed);
    if (row.shape == CrowdShape::ShownTip) {
      EXPECT_LE(crowded.took, alone.took * 2 + 1s) << "alone " << alone.took.count() << " ms, beside them "
                                                   << crowded.took.count() << " ms";
      EXPECT_LE(crowded.hostile, 37u + 1);
      continue;
    }
    EXPECT_LE(crowded.took, alone.took * 4 / 3 + 1s) << "alone " << alone.took.count() << " ms, beside them "
                                                     << crowded.took.count() << " ms";
    EXPECT_LE(crowded.hostile, 37u / (kLesserAskTurn - 1) + 1);
  }
}

// A vertex missed mid-stream whose child names only it is a lone want like any of a crowd's, and
// it is asked at the next room all the same: of the groups new to its level it is the newest,
// however many came before it; beside a crowd of named wants, at its level's lesser turn.
TEST(CrowdProofWalkAsker, AParentMissedMidStreamWhoseChildNamesOnlyItIsAskedBesideACrowdThatCameFirst) {
  for (const Evidence crowd : {Evidence::Lone, Evidence::Named}) {
    SCOPED_TRACE(static_cast<int>(crowd));
    ParentAsker asker;
    for (std::uint16_t g = 0; g < 100; ++g)
      asker.want(wide_id(2, g), from("h" + std::to_string(g), "127.1." + std::to_string(g) + ".0/24"), false, t0, crowd,
                 crowd != Evidence::Lone);
    const TxId lost = id_of(1, 1);
    const auto made = t0 + 8s;
    std::optional<SteadyClock::time_point> asked;
    std::size_t before = 0;  // the crowd's asks from the child's coming until the lost one's
    for (auto now = t0; !asked && now < t0 + 300s;) {
      if (now >= made && !asker.wants(lost)) asker.want(lost, from("m", "127.0.0.0/24"), false, now);
      for (const auto& a : asker.take_due(now).vertices) {
        if (a.id == lost) asked = now;
        else if (!asked && now >= made) ++before;
      }
      const auto next = asker.next_due();
      now = next ? std::max(*next, now + 1ms) : now + 100ms;
      if (!asker.wants(lost) && made > now - 1ms) now = std::min(now, made);
    }
    ASSERT_TRUE(asked);
    EXPECT_LE(before, crowd == Evidence::Lone ? 2u : static_cast<std::size_t>(kLesserAskTurn) + 1);
    EXPECT_LE(*asked - made, crowd == Evidence::Lone ? 2250ms : 6250ms)
        << std::chrono::duration_cast<std::chrono::milliseconds>(*asked - made).count() << " ms";
  }
}

// The ids a source names are kept with it: they vouch for what others send, and one source
// keeps at most its bound of them, its own oldest going first, so that it cannot flush the ring
// of what the others named.
TEST(StallFreeAsker, NamedIdsKeepWhoNamedEachAndBoundEachSource) {
  NamedIds named(64, 8);
  named.note(std::vector<TxId>{id_of(1)}, "g1");
  EXPECT_TRUE(named.contains(id_of(1)));
  EXPECT_FALSE(named.named_by_other(id_of(1), "g1"));
  EXPECT_TRUE(named.named_by_other(id_of(1), "g2"));
  named.note(std::vector<TxId>{id_of(1)}, "g2");
  EXPECT_TRUE(named.named_by_other(id_of(1), "g1"));
  // g3 names 40 ids in messages of one: it keeps its last 8, and g1's note stays.
  for (std::uint8_t i = 0; i < 40; ++i) named.note(std::vector<TxId>{id_of(3, i)}, "g3");
  EXPECT_TRUE(named.contains(id_of(1)));
  EXPECT_FALSE(named.contains(id_of(3, 31)));
  EXPECT_TRUE(named.contains(id_of(3, 32)));
  EXPECT_TRUE(named.contains(id_of(3, 39)));
  // What is taken since is what is still kept.
  std::uint64_t seen = 0;
  const auto taken = named.noted_since(seen);
  ASSERT_EQ(taken.size(), 2u + 8u);
  EXPECT_EQ(taken[2], id_of(3, 32));
}

// The ids noted are bounded, the oldest going first, and one message notes at most a few; each
// noted id is taken once, and those let go before they were taken are missed.
TEST(StallFreeAsker, NamedIdsAreBoundedAndEachIsTakenOnce) {
  NamedIds named(40);
  std::vector<TxId> many;
  for (std::uint8_t i = 0; i < 20; ++i) many.push_back(id_of(1, i));
  named.note(many);  // one message: its first kNamedPerMessage
  EXPECT_TRUE(named.contains(id_of(1, kNamedPerMessage - 1)));
  EXPECT_FALSE(named.contains(id_of(1, kNamedPerMessage)));
  std::uint64_t seen = 0;
  EXPECT_EQ(named.noted_since(seen).size(), kNamedPerMessage);
  EXPECT_TRUE(named.noted_since(seen).empty());
  for (std::uint8_t m = 0; m < 3; ++m) {
    std::vector<TxId> msg;
    for (std::uint8_t i = 0; i < kNamedPerMessage; ++i) msg.push_back(id_of(2 + m, i));
    named.note(msg);
  }
  // 64 noted in all, 40 kept: the first message and half the second are gone.
  EXPECT_FALSE(named.contains(id_of(1, 0)));
  EXPECT_FALSE(named.contains(id_of(2, 7)));
  EXPECT_TRUE(named.contains(id_of(2, 8)));
  const auto taken = named.noted_since(seen);
  ASSERT_EQ(taken.size(), 40u);
  EXPECT_EQ(taken.front(), id_of(2, 8));
  EXPECT_EQ(taken.back(), id_of(4, kNamedPerMessage - 1));
  // An id noted twice stays while either note is kept.
  named.note(std::vector<TxId>{id_of(2, 8)});
  for (std::uint8_t i = 0; i < 39; ++i) named.note(std::vector<TxId>{id_of(5, i)});
  EXPECT_TRUE(named.contains(id_of(2, 8)));
}

}  // namespace
}  // namespace parents_test
}  // namespace tesmir::node::test

// What this node refused for good is not asked for again: a vertex whose nonce its account has
// already spent here, and whatever descends from one, is recorded once; its children are
// refused with it instead of being held and asked for; an announcement that names only such
// vertices (and stored ones) starts no back-fill round and draws no answer; a back-fill batch or
// a gossiped copy of one is not applied again, nor keeps a request open.
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/pow.hpp"
#include "dag/vertex.hpp"
#include "node/apply_fixture.hpp"
#include "node/inbound_loop.hpp"
#include "core/refusals/refused_vertices.hpp"
#include "node/vertex_origins.hpp"
#include "p2p/rejection_budget.hpp"
#include "state/db.hpp"
#include "state/db_test_util.hpp"

namespace tesmir::node::test {
namespace fork_seen_refused_cases {
namespace {

using namespace std::chrono_literals;

TEST(ForkSeenRefusedVertices, ASpentNonceAndWhatDescendsFromItAreRefusedOnceAndNotAskedFor) {
  LoopWorld w;
  auto refused = std::make_shared<RefusedVertexIds>();
  ApplyLoopContext ctx = w.context();
  ctx.refused_vertices = refused;
  ApplyLoop loop(std::move(ctx));
  const std::vector<TxId> base = w.world.tips();
  const Nonce n0 = w.world.nonce_of(w.key(0).id);
  const Transaction spend = w.transfer_tx(0, n0, kGenesisTs + 20, base, 1'000);
  const Transaction rival = w.transfer_tx(0, n0, kGenesisTs + 21, base, 2'000);  // the other side's spend
  const Transaction child = w.transfer_tx(1, w.world.nonce_of(w.key(1).id), kGenesisTs + 22,
                                          std::vector<TxId>{rival.tx_id});
  loop.process(spend, std::nullopt, false, nullptr);
  ASSERT_TRUE(w.stored(spend.tx_id));

  // The child comes first and waits for its parent, which is asked for.
  loop.process(child, std::string("peer-a"), false, nullptr);
  ASSERT_EQ(loop.held().len(), 1u);
  ASSERT_EQ(loop.asker().wanted(), 1u);
  // The parent is refused for its nonce: recorded, and the child is refused with it at once.
  loop.process(rival, std::string("peer-a"), false, nullptr);
  EXPECT_TRUE(refused->refused(rival.tx_id));
  EXPECT_EQ(loop.held().len(), 0u);
  EXPECT_EQ(loop.asker().wanted(), 0u);
  while (loop.step_ready()) {
  }
  EXPECT_TRUE(refused->refused(child.tx_id));
  EXPECT_FALSE(w.stored(child.tx_id));

  // A later descendant is refused on arrival: nothing held, nothing asked.
  const Transaction grandchild = w.transfer_tx(2, w.world.nonce_of(w.key(2).id), kGenesisTs + 23,
                                               std::vector<TxId>{child.tx_id, spend.tx_id});
  loop.process(grandchild, std::string("peer-a"), false, nullptr);
  EXPECT_TRUE(refused->refused(grandchild.tx_id));
  EXPECT_EQ(loop.held().len(), 0u);
  EXPECT_EQ(loop.asker().wanted(), 0u);
  EXPECT_EQ(w.budget->rejections("peer-a"), 0u);  // a peer relaying the other side is not at fault

  // Refusals that may not hold later are not recorded: a nonce ahead of the account's (the ones
  // before it may come), a parent merely missing.
  const Transaction ahead = w.transfer_tx(1, w.world.nonce_of(w.key(1).id) + 3, kGenesisTs + 24);
  loop.process(ahead, std::string("peer-a"), false, nullptr);
  EXPECT_FALSE(refused->refused(ahead.tx_id));
  TxId nowhere;
  nowhere.bytes.fill(0x5A);
  const Transaction orphan = w.transfer_tx(1, w.world.nonce_of(w.key(1).id), kGenesisTs + 25, std::vector<TxId>{nowhere});
  loop.process(orphan, std::string("peer-a"), false, nullptr);
  EXPECT_FALSE(refused->refused(orphan.tx_id));
  EXPECT_EQ(loop.held().len(), 1u);
  EXPECT_EQ(refused->size(), 3u);
}

// What anyone can write marks nothing: a body with a spent nonce whose signature is not its
// sender's, and a vertex that names a refused parent while carrying another vertex's id (the
// id a peer sends with a vertex is checked only after its parents are found). The honest
// vertex whose id was carried then applies.
TEST(ForkSeenRefusedVertices, AnUnsignedSpendAndACarriedIdAreNotRecorded) {
  LoopWorld w;
  auto refused = std::make_shared<RefusedVertexIds>();
  ApplyLoopContext ctx = w.context();
  ctx.refused_vertices = refused;
  ApplyLoop loop(std::move(ctx));
  const std::vector<TxId> base = w.world.tips();
  const Nonce n0 = w.world.nonce_of(w.key(0).id);
  const Transaction spend = w.transfer_tx(0, n0, kGenesisTs + 20, base, 1'000);
  const Transaction rival = w.transfer_tx(0, n0, kGenesisTs + 21, base, 2'000);
  loop.process(spend, std::nullopt, false, nullptr);
  ASSERT_TRUE(w.stored(spend.tx_id));

  Transaction unsigned_rival = w.transfer_tx(0, n0, kGenesisTs + 22, base, 3'000);
  ASSERT_FALSE(unsigned_rival.signatures.empty());
  unsigned_rival.signatures[0].signature[0] ^= 0x01;
  loop.process(unsigned_rival, std::string("peer-a"), false, nullptr);
  EXPECT_FALSE(w.stored(unsigned_rival.tx_id));
  EXPECT_FALSE(refused->refused(unsigned_rival.tx_id));

  loop.process(rival, std::string("peer-a"), false, nullptr);
  ASSERT_TRUE(refused->refused(rival.tx_id));
  const Nonce n1 = w.world.nonce_of(w.key(1).id);
  const Transaction honest = w.transfer_tx(1, n1, kGenesisTs + 23, base, 4'000);
  Transaction carrier = w.transfer_tx(2, w.world.nonce_of(w.key(2).id), kGenesisTs + 24,
                                      std::vector<TxId>{rival.tx_id});
  carrier.tx_id = honest.tx_id;
  loop.process(carrier, std::string("peer-a"), false, nullptr);
  while (loop.step_ready()) {
  }
  EXPECT_FALSE(refused->refused(honest.tx_id));
  loop.process(honest, std::string("peer-b"), false, nullptr);
  while (loop.step_ready()) {
  }
  EXPECT_TRUE(w.stored(honest.tx_id));
  EXPECT_EQ(refused->size(), 1u);
}

TEST(ForkSeenRefusedVertices, TheRegisterKeepsItsBoundTheOldestGoingFirst) {
  RefusedVertexIds r(2);
  TxId a, b, c;
  a.bytes.fill(1);
  b.bytes.fill(2);
  c.bytes.fill(3);
  r.record(a);
  r.record(b);
  r.record(a);  // named again: still one, and still the oldest
  r.record(c);
  EXPECT_FALSE(r.refused(a));
  EXPECT_TRUE(r.refused(b));
  EXPECT_TRUE(r.refused(c));
  EXPECT_EQ(r.size(), 2u);
}

// The inbound loop over a stored chain 1..3 and two vertices refused here, 100 and 101.
constexpr std::int64_t kNow = 1789040100;
constexpr std::uint8_t kDifficulty = 6;

TxId id_of(std::uint32_t n) {
  TxId t;
  t.bytes.fill(0);
  t.bytes[0] = 0xEE;
  t.bytes[31] = static_cast<std::uint8_t>(n);
  return t;
}
Transaction worked_tx(std::uint32_t n, std::optional<TxId> parent = {}) {
  Transaction tx;
  tx.tx_id = id_of(n);
  tx.timestamp = kNow - 1000 + n;
  if (parent) tx.parents = {*parent};
  tx.pow_witness = PowWitness::blake3_nonce(find_pow_nonce(tx.body_bytes(), kDifficulty));
  return tx;
}

struct ForkSeenRefusedInbound : ::testing::Test {
  state::dbtest::TempDir tmp;
  std::shared_ptr<state::StateDb> db = state::dbtest::open_ok(tmp.path);
  FixedClock clock{kNow};
  std::shared_ptr<RefusedVertexIds> refused = std::make_shared<RefusedVertexIds>();
  std::unique_ptr<InboundCore> core;
  void SetUp() override {
    for (std::uint32_t i = 1; i <= 3; ++i)
      ASSERT_TRUE(db->put_vertex(dag::applied_vertex(worked_tx(i, i > 1 ? std::optional(id_of(i - 1)) : std::nullopt),
                                                     i - 1, kNow, Bytes32{}, std::nullopt)));
    ASSERT_TRUE(db->add_dag_tip(id_of(3)));
    refused->record(id_of(100));
    refused->record(id_of(101));
    InboundSettings s{kDifficulty, 300, true,
                      std::make_shared<LogBudget>(LogBudgetSettings{.lines_per_source = 1000, .lines_per_window = 1000})};
    s.refused_vertices = refused;
    core = std::make_unique<InboundCore>(*db, std::make_shared<VertexOrigins>(), std::make_shared<p2p::RejectionBudget>(),
                                         s, clock);
  }
  InboundActions on(p2p::P2pMessage m, std::chrono::steady_clock::time_point now) {
    return core->on_item(p2p::InboundGossip{std::nullopt, std::move(m), {}, false}, now);
  }
  static std::size_t forwarded(const InboundActions& a) {
    std::size_t n = 0;
    for (const auto& x : a) n += std::holds_alternative<ForwardTx>(x);
    return n;
  }
  static bool requests(const InboundActions& a) {
    for (const auto& x : a)
      if (const auto* p = std::get_if<PublishMsg>(&x); p && std::holds_alternative<p2p::BackfillRequest>(p->message))
        return true;
    return false;
  }
};

TEST_F(ForkSeenRefusedInbound, RefusedVerticesStartNoRoundAndAreNotAppliedAgain) {
  const auto now = std::chrono::steady_clock::now();
  // Announcements naming refused tips, alone or beside stored ones: no round, no answer (the two
  // would answer each other's announcement for ever).
  for (const std::vector<TxId>& tips : {std::vector<TxId>{id_of(100)}, std::vector<TxId>{id_of(100), id_of(101)},
                                        std::vector<TxId>{id_of(3), id_of(101)}, std::vector<TxId>{id_of(2), id_of(100)}}) {
    EXPECT_TRUE(on(p2p::SyncTips{tips}, now).empty()) << tips.size();
    EXPECT_FALSE(core->sync_requested());
  }
  // A gossiped copy of a refused vertex is not applied again.
  EXPECT_EQ(forwarded(on(p2p::NewVertex{encode_transaction_wire(worked_tx(100, id_of(3)))}, now)), 0u);
  // One tip this node lacks beside them is a round.
  ASSERT_TRUE(requests(on(p2p::SyncTips{{id_of(100), id_of(7)}}, now)));
  ASSERT_EQ(core->sync_timeout_at(), now + kSyncTimeout);
  // An answer of refused vertices keeps the request open no longer and sends nothing to apply;
  // one fresh vertex beside them does both.
  p2p::BackfillBatch stale{{encode_transaction_wire(worked_tx(100, id_of(3))), encode_transaction_wire(worked_tx(101, id_of(100)))}, 0};
  EXPECT_EQ(forwarded(on(stale, now + 3s)), 0u);
  EXPECT_EQ(core->sync_timeout_at(), now + kSyncTimeout);
  p2p::BackfillBatch fresh = stale;
  fresh.vertices.push_back(encode_transaction_wire(worked_tx(7, id_of(3))));
  EXPECT_EQ(forwarded(on(fresh, now + 4s)), 1u);
  EXPECT_EQ(core->sync_timeout_at(), now + 4s + kSyncTimeout);
}

}  // namespace
}  // namespace fork_seen_refused_cases
}  // namespace tesmir::node::test

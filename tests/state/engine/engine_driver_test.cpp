// The transaction driver on the development genesis: a signed transfer end to end, the
// per-sender window, a failed action leaving no trace (its sweeps rolled back with it), halts
// and the resume-only exception.
#include <gtest/gtest.h>

#include <random>

#include "dag/vertex.hpp"
#include "state/account_leaf.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/meta_read_fault.hpp"
#include "state/engine/rate_limit.hpp"
#include "state/engine/supply_check.hpp"
#include "state/engine/supply_tracker.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/stores/groups/accumulator.hpp"

namespace tesmir::engine::testing {
namespace {

constexpr Balance kQv = 1'000'000;

class Driver : public ::testing::Test {
 protected:
  World w;
  void SetUp() override { ASSERT_GE(w.keys.size(), 2u) << "two funded development seats are needed"; }
};

TEST_F(Driver, SignedTransferOfFiveQvOnTheDevelopmentGenesis) {
  const DevKey& from = w.keys[0];
  const DevKey& to = w.keys[1];
  const Balance from_before = w.balance_of(from.id), to_before = w.balance_of(to.id);
  const Nonce nonce_before = w.nonce_of(from.id);
  const auto parents = w.tips();
  ASSERT_FALSE(parents.empty());
  auto parent_depth = w.db->parent_depth(parents);
  ASSERT_TRUE(parent_depth);
  auto supply_before = compute_qv_supply_total(*w.db);
  ASSERT_TRUE(supply_before);

  const Timestamp ts = kGenesisTs + 120;
  const Transaction tx = w.tx(from, {transfer(to.id, 5 * kQv)}, ts);
  auto r = apply_transaction(*w.engine, tx);
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(w.balance_of(from.id), from_before - 5'000'000);
  EXPECT_EQ(w.balance_of(to.id), to_before + 5'000'000);
  auto sender = w.db->get_account(from.id);
  ASSERT_TRUE(sender && *sender);
  EXPECT_EQ((*sender)->nonce, nonce_before + 1);
  EXPECT_EQ((*sender)->last_active_epoch, static_cast<std::uint64_t>(ts / 86'400));
  EXPECT_EQ((*sender)->last_active_secs, static_cast<std::uint64_t>(ts));

  auto tips = w.db->get_dag_tips();
  ASSERT_TRUE(tips);
  EXPECT_EQ(*tips, std::vector<TxId>{tx.tx_id});

  auto vertex = w.db->get_vertex(tx.tx_id);
  ASSERT_TRUE(vertex && *vertex);
  EXPECT_EQ((*vertex)->depth, *parent_depth);
  std::uint64_t deepest = 0;
  for (const TxId& p : parents) {
    auto pv = w.db->get_vertex(p);
    ASSERT_TRUE(pv && *pv);
    deepest = std::max(deepest, (*pv)->depth);
  }
  EXPECT_EQ((*vertex)->depth, deepest + 1);
  EXPECT_EQ((*vertex)->chain_time, ts);

  auto stored_root = w.db->get_meta("latest_state_root");
  ASSERT_TRUE(stored_root && *stored_root);
  ASSERT_TRUE((*vertex)->state_root_after);
  EXPECT_EQ(**stored_root, Bytes((*vertex)->state_root_after->begin(), (*vertex)->state_root_after->end()));
  // A full recomputation from every stored account and meta entry gives the same root.
  w.db->invalidate_account_tree();
  auto full = w.db->compute_state_root();
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, *(*vertex)->state_root_after);

  auto supply_after = compute_qv_supply_total(*w.db);
  ASSERT_TRUE(supply_after);
  EXPECT_EQ(*supply_after, *supply_before);
  auto invariant = assert_absolute_supply_invariant(*w.db);
  ASSERT_TRUE(invariant);
  EXPECT_FALSE(invariant->has_value()) << **invariant;

  // The same transaction again is refused: its nonce is spent.
  auto again = apply_transaction(*w.engine, tx);
  ASSERT_FALSE(again);
}

TEST_F(Driver, TheEleventhTransactionWithinSixtySecondsIsRateLimited) {
  const DevKey& from = w.keys[0];
  const DevKey& to = w.keys[1];
  for (int i = 0; i < 10; ++i) {
    auto r = apply_transaction(*w.engine, w.tx(from, {transfer(to.id, 1)}, kGenesisTs + 100 + i));
    ASSERT_TRUE(r) << i << ": " << r.error().message();
  }
  auto window = w.db->get_meta("rl:tx:" + from.id.to_b58());
  ASSERT_TRUE(window && *window);
  const Balance before = w.balance_of(from.id);
  auto eleventh = apply_transaction(*w.engine, w.tx(from, {transfer(to.id, 1)}, kGenesisTs + 159));
  ASSERT_FALSE(eleventh);
  EXPECT_EQ(eleventh.error(), TesmirError::RateLimitExceeded());
  EXPECT_EQ(w.balance_of(from.id), before);
  EXPECT_EQ(*w.db->get_meta("rl:tx:" + from.id.to_b58()), *window);
  // Sixty seconds after the first, it has left the window.
  auto later = apply_transaction(*w.engine, w.tx(from, {transfer(to.id, 1)}, kGenesisTs + 160));
  EXPECT_TRUE(later) << later.error().message();
}

TEST(RateLimitWindow, EntriesLeaveExactlySixtySecondsLater) {
  World w;
  auto& db = *w.db;
  struct Case {
    const char* stored;
    Timestamp now;
    bool passes;
    const char* after;
  };
  const Case cases[] = {
      {"[100,141,142,143,144,145,146,147,148,149]", 160, true, "[141,142,143,144,145,146,147,148,149,160]"},
      {"[101,141,142,143,144,145,146,147,148,149]", 160, false, nullptr},
      {"[150,150,150,150,150,150,150,150,150]", 150, true, "[150,150,150,150,150,150,150,150,150,150]"},
      {"[200]", 150, true, "[200,150]"},  // a later entry stays and counts
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db.begin_atomic());
    const std::string text = c.stored;
    ASSERT_TRUE(db.put_meta("rl:tx:S", Bytes(text.begin(), text.end())));
    auto r = check_tx_rate_limit_window(db, 10, "S", c.now);
    EXPECT_EQ(r.has_value(), c.passes) << c.stored;
    auto stored = db.get_meta("rl:tx:S");
    ASSERT_TRUE(stored && *stored) << c.stored;
    const std::string want = c.after ? c.after : c.stored;
    EXPECT_EQ(std::string((*stored)->begin(), (*stored)->end()), want);
    ASSERT_TRUE(db.rollback_atomic());
  }
  ASSERT_TRUE(db.begin_atomic());
  ASSERT_TRUE(db.put_meta("rl:tx:S", Bytes{'{', '}'}));
  auto bad = check_tx_rate_limit_window(db, 10, "S", 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Storage);
  EXPECT_NE(bad.error().message().find("present but does not decode"), std::string::npos);
  ASSERT_TRUE(db.rollback_atomic());
}

// A sweep that writes, then an action that fails: nothing of either survives.
Result<void> marking_sweep(const SweepArgs& a) { return a.sweep.put_meta_now("test_sweep_mark", Bytes{1}); }

TEST_F(Driver, AFailedActionLeavesNoTraceAndItsSweepsRollBackWithIt) {
  // The sweep writes a key no writer of the ledger writes: the supply tracker leaves it to
  // the walk.
  w.expect_no_supply_walks = false;
  ASSERT_TRUE(w.engine->override_sweep("sweep_genesis8_expiry", &marking_sweep));
  const auto before = genesis::testing::dump(*w.db);
  const DevKey& from = w.keys[0];
  auto r = apply_transaction(*w.engine, w.tx(from, {transfer(w.keys[1].id, 1), transfer(w.keys[1].id, ~Balance{0} >> 1)},
                                              kGenesisTs + 100));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InsufficientBalance);
  EXPECT_EQ(genesis::testing::dump(*w.db), before);
  EXPECT_FALSE(w.engine->latches().apply_latched.load());

  // With the same sweep and a good action, the sweep's write commits with the transaction.
  auto ok = apply_transaction(*w.engine, w.tx(from, {transfer(w.keys[1].id, 1)}, kGenesisTs + 100));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(*w.db->get_meta("test_sweep_mark"));
}

// The vertex records the genesis parameters root its peers record: a store that cannot read
// it fails the apply, rolled back whole, rather than storing the vertex without it.
TEST_F(Driver, AFailingGenesisRootReadFailsTheApplyAndStoresNoVertex) {
  const DevKey& from = w.keys[0];
  const DevKey& to = w.keys[1];
  MetaReadFault root_read{"genesis_params_root", "genesis root read failed"};
  const Timestamp ts = kGenesisTs + 120;
  // The same transaction on a twin of this world, every read counted: the last read of the
  // key is the vertex's, the ones before it admission's and the verb's.
  {
    World twin;
    const Transaction tx = twin.tx(from, {transfer(to.id, 5 * kQv)}, ts);
    twin.db->set_store_fault(root_read.fault());
    auto clean = apply_transaction(*twin.engine, tx);
    twin.db->set_store_fault(state::StoreFault{});
    ASSERT_TRUE(clean) << clean.error().message();
    auto vertex = twin.db->get_vertex(tx.tx_id);
    ASSERT_TRUE(vertex && *vertex);
    ASSERT_GE(root_read.reads, 1);
  }
  const Transaction tx = w.tx(from, {transfer(to.id, 5 * kQv)}, ts);
  const auto before = genesis::testing::dump(*w.db);
  const Balance from_before = w.balance_of(from.id), to_before = w.balance_of(to.id);
  const auto tips_before = w.tips();
  root_read.pass = root_read.reads - 1;
  root_read.reads = 0;
  w.db->set_store_fault(root_read.fault());
  auto r = apply_transaction(*w.engine, tx);
  w.db->set_store_fault(state::StoreFault{});
  EXPECT_EQ(root_read.reads, root_read.pass + 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Storage) << r.error().message();
  EXPECT_NE(r.error().message().find("genesis root read failed"), std::string::npos) << r.error().message();
  auto vertex = w.db->get_vertex(tx.tx_id);
  ASSERT_TRUE(vertex);
  EXPECT_FALSE(*vertex);
  EXPECT_EQ(w.balance_of(from.id), from_before);
  EXPECT_EQ(w.balance_of(to.id), to_before);
  EXPECT_EQ(w.tips(), tips_before);
  EXPECT_EQ(genesis::testing::dump(*w.db), before);
  EXPECT_FALSE(w.engine->latches().apply_latched.load());

  // With the store reading again the same transaction applies.
  auto again = apply_transaction(*w.engine, tx);
  ASSERT_TRUE(again) << again.error().message();
  vertex = w.db->get_vertex(tx.tx_id);
  ASSERT_TRUE(vertex && *vertex);
}

Result<void> failing_sweep(const SweepArgs&) { return fail(TesmirError::Storage(ErrorText("sweep broke"))); }

TEST_F(Driver, ToleratedSweepFailuresRaiseTheFlagAndAbortingOnesRefuse) {
  const DevKey& from = w.keys[0];
  ASSERT_TRUE(w.engine->override_sweep("sweep_deposit_maturities", &failing_sweep));
  auto tolerated = apply_transaction(*w.engine, w.tx(from, {transfer(w.keys[1].id, 1)}, kGenesisTs + 100));
  EXPECT_TRUE(tolerated) << tolerated.error().message();
  EXPECT_TRUE(w.engine->latches().sweep_pass_failed.load());

  ASSERT_TRUE(w.engine->override_sweep("sweep_commons_proposals", &failing_sweep));
  auto aborted = apply_transaction(*w.engine, w.tx(from, {transfer(w.keys[1].id, 1)}, kGenesisTs + 101));
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error(), TesmirError::Storage(ErrorText("sweep broke")));
  EXPECT_FALSE(w.engine->override_sweep("no_such_sweep", &failing_sweep));
}

TEST_F(Driver, AHaltRefusesEveryTransactionButAResumeCheckpoint) {
  ASSERT_TRUE(w.db->begin_atomic());
  const std::string halts = R"([{"halt_order_id":"0000000000000000000000000000000000000000000000000000000000000000",)"
      R"("halt_ts":1789040100,"resume_ts":null,"resume_checkpoint_id":null,)"
      R"("ordered_by":"gov","reason":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}])";
  ASSERT_TRUE(w.db->put_meta("halt_intervals", Bytes(halts.begin(), halts.end())));
  ASSERT_TRUE(w.db->commit_atomic());
  const DevKey& from = w.keys[0];
  auto refused = precheck(*w.engine, w.tx(from, {transfer(w.keys[1].id, 1)}, kGenesisTs + 100));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TesmirError::VertexInsideHaltInterval(kGenesisTs + 100, 1789040100, std::nullopt));
  // At or before the halt a vertex is not refused for it.
  EXPECT_TRUE(precheck(*w.engine, w.tx(from, {transfer(w.keys[1].id, 1)}, kGenesisTs + 64)));
  ResumeCheckpoint resume;
  auto admitted = precheck(*w.engine, w.tx(from, {Action(resume)}, kGenesisTs + 100));
  EXPECT_TRUE(admitted) << admitted.error().message();
}

// The totals the engine keeps between transactions and the state root it builds from the
// changed leaves agree with a full computation after every one of a few hundred random
// transactions, refused ones included.
TEST_F(Driver, KeptTotalsAndRootsAgreeWithFullComputation) {
  std::mt19937_64 rng(20260917);
  std::vector<AccountId> recipients;
  for (const auto& k : w.keys) recipients.push_back(k.id);
  int applied = 0, refused = 0;
  for (int i = 0; i < 300; ++i) {
    const DevKey& from = w.keys[static_cast<std::size_t>(i) % w.keys.size()];
    std::vector<Action> actions;
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int a = 0; a < n; ++a) {
      AccountId to;
      if (rng() % 4 == 0) {
        for (auto& b : to.bytes) b = static_cast<std::uint8_t>(rng());
        recipients.push_back(to);
      } else {
        to = recipients[rng() % recipients.size()];
      }
      if (to == from.id) continue;
      // Now and then more than the sender holds: the transaction is refused and rolled back.
      const Balance amount = rng() % 23 == 0 ? ~Balance{0} >> 4 : 1 + rng() % 5'000'000;
      actions.push_back(transfer(to, amount));
    }
    if (actions.empty()) continue;
    auto r = apply_transaction(*w.engine, w.tx(from, std::move(actions), kGenesisTs + 100 + 7 * i));
    auto full = walk_supply_totals(*w.db);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->qv, TOTAL_SUPPLY_VELKINS);
    if (!r) {
      ++refused;
      continue;
    }
    ++applied;
    ASSERT_TRUE(w.engine->applied_totals);
    EXPECT_EQ(*w.engine->applied_totals, *full) << i;
    auto kept = w.engine->supply_tracker.before(*w.db);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, *full) << i;
    auto all = w.db->iter_all_accounts();
    auto meta = w.db->enforced_meta_digest();
    ASSERT_TRUE(all && meta);
    const Bytes32 recomputed = state::join_state_root(state::account_state_tree(*all).root(), *meta);
    auto root = w.db->get_meta("latest_state_root");
    ASSERT_TRUE(root && *root);
    EXPECT_EQ(**root, Bytes(recomputed.begin(), recomputed.end())) << i;
  }
  EXPECT_GT(applied, 200);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace tesmir::engine::testing

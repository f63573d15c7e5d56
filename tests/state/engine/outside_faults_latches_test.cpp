// The engine's flags belong to the engine: two engines in one process, as the suites and the
// benches build them, each over a store of its own, share none of them. For each flag one
// engine raises it through its own path and the other goes on as if nothing happened.
#include <gtest/gtest.h>

#include "dag/vertex.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/settlement_barrier.hpp"
#include "state/stores/deeds/cash_deeds.hpp"

namespace tesmir::engine::testing {
namespace {

Result<void> outside_faults_broken_sweep(const SweepArgs&) {
  return fail(TesmirError::Storage(ErrorText("sweep broke")));
}

class OutsideFaultsEngineLatches : public ::testing::Test {
 protected:
  World a, b;
  void SetUp() override {
    ASSERT_GE(a.keys.size(), 2u);
    ASSERT_GE(b.keys.size(), 2u);
  }
  Result<void> transfer_in(World& w, Timestamp ts) {
    return apply_transaction(*w.engine, w.tx(w.keys[0], {transfer(w.keys[1].id, 1)}, ts));
  }
};

// A commit that fails latches the engine that ran it: that engine refuses every later
// transaction, the other one applies as before.
TEST_F(OutsideFaultsEngineLatches, AFailedCommitHaltsOnlyItsOwnEngine) {
  a.db->set_store_fault(state::StoreFault{
      [](state::StoreFault::Op op, std::optional<state::Tree>, state::ByteView) -> std::optional<std::string> {
        if (op == state::StoreFault::Op::Flush) return std::string("device went away");
        return std::nullopt;
      }});
  auto uncertain = transfer_in(a, kGenesisTs + 100);
  a.db->set_store_fault(state::StoreFault{});
  ASSERT_FALSE(uncertain);
  EXPECT_TRUE(uncertain.error().message().starts_with("storage error: durable commit acknowledgement uncertain"))
      << uncertain.error().message();
  // The uncertain commit leaves totals the tracker can no longer vouch for.
  a.expect_no_supply_walks = false;
  EXPECT_TRUE(a.engine->latches().apply_latched.load());

  auto refused = transfer_in(a, kGenesisTs + 101);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::SupplyHaltLatched);

  EXPECT_FALSE(b.engine->latches().apply_latched.load());
  auto applied = transfer_in(b, kGenesisTs + 101);
  EXPECT_TRUE(applied) << applied.error().message();
}

// A tolerated sweep that fails raises the flag of the engine whose pass it was.
TEST_F(OutsideFaultsEngineLatches, AFailedSweepFlagsOnlyItsOwnEngine) {
  ASSERT_TRUE(a.engine->override_sweep("sweep_deposit_maturities", &outside_faults_broken_sweep));
  auto tolerated = transfer_in(a, kGenesisTs + 100);
  ASSERT_TRUE(tolerated) << tolerated.error().message();
  EXPECT_TRUE(a.engine->latches().sweep_pass_failed.load());

  auto clean = transfer_in(b, kGenesisTs + 100);
  ASSERT_TRUE(clean) << clean.error().message();
  EXPECT_FALSE(b.engine->latches().sweep_pass_failed.load());
}

// The ceiling clamp: one engine's derivation cut down to its ceiling flags that engine alone.
TEST_F(OutsideFaultsEngineLatches, ACeilingClampFlagsOnlyItsOwnEngine) {
  auto put = [](World& w, std::uint8_t n, Timestamp ts, std::vector<TxId> parents) {
    dag::Vertex v;
    v.transaction.tx_id.bytes.fill(n);
    v.transaction.timestamp = ts;
    v.transaction.parents = std::move(parents);
    EXPECT_TRUE(w.db->put_vertex(v));
    return v.transaction.tx_id;
  };
  for (World* w : {&a, &b}) {
    w->engine->pow_max_step_per_epoch = 8;
    ASSERT_TRUE(w->db->put_meta("pow_difficulty_ceiling", Bytes{21}));
  }
  // Three ancestors in the same second on one engine, one ancestor on the other.
  const TxId c = put(a, 0x31, 500, {});
  const TxId d = put(a, 0x32, 500, {c}), e = put(a, 0x33, 500, {c});
  const TxId lone = put(b, 0x34, 500, {});
  EXPECT_EQ(a.engine->required_pow_difficulty(std::vector<TxId>{d, e}).value(), 21);
  EXPECT_TRUE(a.engine->latches().pow_ceiling_clamp_bound.load());
  b.engine->required_pow_difficulty(std::vector<TxId>{lone}).value();
  EXPECT_FALSE(b.engine->latches().pow_ceiling_clamp_bound.load());
}

// The settlement barrier is the store's: one poisoned by a fault stops the application and
// the deed reads of its own store, and another store's go on.
TEST_F(OutsideFaultsEngineLatches, APoisonedSettlementBarrierStopsOnlyItsOwnStore) {
  a.db->settlement_barrier().poison();
  auto refused = transfer_in(a, kGenesisTs + 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "storage error: storage failed: settlement host barrier poisoned; recovery required");
  EXPECT_FALSE(state::read_native_qv_deed(*a.db, Bytes32{}));

  EXPECT_TRUE(state::settlement_host_barrier_lock(*b.db));
  auto read = state::read_native_qv_deed(*b.db, Bytes32{});
  ASSERT_TRUE(read) << read.error().message();
  auto applied = transfer_in(b, kGenesisTs + 100);
  EXPECT_TRUE(applied) << applied.error().message();
}

// The halt is never stored: an engine built afresh over a halted engine's store (a restart)
// starts with none of the flags raised.
TEST_F(OutsideFaultsEngineLatches, AnEngineBuiltAgainOverTheStoreStartsClear) {
  ASSERT_TRUE(a.engine->override_sweep("sweep_deposit_maturities", &outside_faults_broken_sweep));
  ASSERT_TRUE(transfer_in(a, kGenesisTs + 100));
  a.engine->latches().apply_latched.store(true);
  a.close();
  a.open();
  EXPECT_FALSE(a.engine->latches().apply_latched.load());
  EXPECT_FALSE(a.engine->latches().sweep_pass_failed.load());
  EXPECT_TRUE(transfer_in(a, kGenesisTs + 101));
}

}  // namespace
}  // namespace tesmir::engine::testing

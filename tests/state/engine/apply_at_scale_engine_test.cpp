// A refused transaction costs what an applied one costs: the rollback of its bracket keeps
// the cached account tree and the supply totals, so neither it nor the transaction after it
// walks the accounts; and every root stored along the way is the one computed from nothing.
#include <gtest/gtest.h>

#include "state/engine/engine_fixture.hpp"
#include "state/engine/supply_check.hpp"
#include "state/engine/supply_tracker.hpp"
#include "state/state_root_recomputed.hpp"

namespace tesmir::engine::testing {
namespace {
namespace apply_at_scale_engine_cases {

TEST(ApplyAtScaleEngine, RefusedTransactionsWalkNothingAndEveryRootIsAFullRecomputation) {
  World w;
  ASSERT_GE(w.keys.size(), 3u);
  // Accounts beyond the genesis ones, so that a walk of them cannot hide among the reads.
  constexpr std::uint32_t kExtra = 3000;
  for (std::uint32_t n = 0; n < kExtra; ++n) {
    records::Account a;
    for (int i = 0; i < 4; ++i) a.account_id.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    a.account_id.bytes[31] = 0xEE;
    a.auth_policy = auth_policy::SingleSig{Bytes(1312, 3)};
    ASSERT_TRUE(w.db->put_account(a));
  }
  ASSERT_TRUE(w.db->warm_state_root({}));
  ASSERT_TRUE(w.engine->supply_tracker.before(*w.db));
  state::recomputed::AccountReads reads(*w.db);

  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    const DevKey& from = w.keys[static_cast<std::size_t>(i) % w.keys.size()];
    const DevKey& to = w.keys[static_cast<std::size_t>(i + 1) % w.keys.size()];
    const Timestamp ts = kGenesisTs + 100 + 9 * i;

    // Refused inside its bracket, after the sweeps and the rate-limit window have written.
    const std::uint64_t generation = w.db->write_generation();
    reads.take();
    auto refused = apply_transaction(*w.engine, w.tx(from, {transfer(to.id, ~Balance{0} >> 4)}, ts));
    ASSERT_FALSE(refused);
    EXPECT_NE(w.db->write_generation(), generation) << "refused inside a bracket, not at admission";
    EXPECT_LT(reads.take(), 100u) << refused.error().message();

    auto applied = apply_transaction(*w.engine, w.tx(from, {transfer(to.id, 1'000 + i)}, ts + 1));
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_LT(reads.take(), 100u) << "the transaction after a refusal walks no accounts";

    auto stored = w.db->get_meta("latest_state_root").value();
    ASSERT_TRUE(stored);
    const Bytes32 root = state::recomputed::state_root(*w.db);
    EXPECT_EQ(*stored, Bytes(root.begin(), root.end()));
    auto kept = w.engine->supply_tracker.before(*w.db);
    auto walked = walk_supply_totals(*w.db);
    ASSERT_TRUE(kept && walked);
    EXPECT_EQ(*kept, *walked);
    reads.take();
  }
}

}  // namespace apply_at_scale_engine_cases
}  // namespace
}  // namespace tesmir::engine::testing

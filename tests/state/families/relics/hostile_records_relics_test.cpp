// Expired relics whose payee and funder can both not be credited, minted through signed
// transactions on the development genesis: once the expiry sweep has met them, the next
// transaction's sweeps read none of them, and a re-key of the account that held them back
// expires them all at the transaction after, as the sweep that retries every transaction does.
#include "state/families/relics/relic_world.hpp"
#include "state/stores/parked.hpp"

namespace tesmir::engine::testing {
namespace {
namespace hostile_relic_cases {

class HostileRecordsRelics : public RelicWorld {
 protected:
  std::uint64_t tick_work(Timestamp step = 7) {
    const std::uint64_t before = w.engine->sweep_records_read;
    tick(step);
    return w.engine->sweep_records_read - before;
  }
  // The account re-keyed: to all zeros (it could never release a credit) or back to its key.
  void rekey(const DevKey& who, bool unreleasable) {
    records::Account acc = **w.db->get_account(who.id);
    acc.auth_policy = auth_policy::SingleSig{unreleasable ? Bytes(1312, 0) : who.public_key};
    ASSERT_TRUE(w.db->put_account(acc));
    w.engine->supply_tracker.forget();
  }
  std::uint64_t mint_stuck(int n, bool retrying) {
    w.engine->sweep_retry_blocked = retrying;
    const std::uint64_t e = static_cast<std::uint64_t>(now) + 100;
    std::vector<Action> batch;
    for (int i = 1; i <= n; ++i) {
      RelicMintAction m = backed(id_of(static_cast<std::uint8_t>(i)), 1, e);
      m.expiry_payee = i % 2 ? ExpiryPayee::Gift : ExpiryPayee::Clawback;
      batch.push_back(Action(m));
      if (batch.size() == 10 || i == n) {
        ok(a(), std::move(batch), 1);
        if (HasFatalFailure()) return 0;
        batch.clear();
      }
    }
    rekey(a(), true);
    return e;
  }
};

TEST_F(HostileRecordsRelics, StuckExpiriesCostNothingUntilTheOwnerIsReKeyed) {
  const std::uint64_t e = mint_stuck(40, false);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(tick_work(static_cast<Timestamp>(e) - now + 1), 40u);
  for (int i = 1; i <= 40; ++i) EXPECT_TRUE(std::holds_alternative<rs::Live>(relic(id_of(static_cast<std::uint8_t>(i))).status));
  EXPECT_EQ(tick_work(), 0u);
  EXPECT_EQ(tick_work(), 0u);

  rekey(a(), false);
  const Balance before = w.balance_of(a().id);
  EXPECT_EQ(tick_work(), 40u);
  for (int i = 1; i <= 40; ++i)
    EXPECT_TRUE(std::holds_alternative<rs::TerminalStub>(relic(id_of(static_cast<std::uint8_t>(i))).status)) << i;
  EXPECT_EQ(w.balance_of(a().id), before + 40);
  EXPECT_EQ(tick_work(), 0u);
  auto parked = state::parked_entries(*w.db);
  ASSERT_TRUE(parked);
  EXPECT_TRUE(parked->empty());
  expect_supply_whole();
}

TEST_F(HostileRecordsRelics, TheRetryingEngineReadsEveryStuckRelicOnEveryTransaction) {
  const std::uint64_t e = mint_stuck(10, true);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(tick_work(static_cast<Timestamp>(e) - now + 1), 10u);
  EXPECT_EQ(tick_work(), 10u);
}

// A relic handed on while its expiry is parked is expired to its new holder.
TEST_F(HostileRecordsRelics, AParkedRelicWrittenAgainIsFiledAsItsRecordSays) {
  const std::uint64_t e = mint_stuck(2, false);
  ASSERT_FALSE(HasFatalFailure());
  tick(static_cast<Timestamp>(e) - now + 1);
  records::RelicRecord r = relic(id_of(1));
  ASSERT_EQ(r.expiry_payee, ExpiryPayee::Gift);
  ASSERT_TRUE(state::unindex_relic_holder(*w.db, r.holder, r.relic_id));
  r.holder = b().id.to_b58();
  ASSERT_TRUE(state::put_relic(*w.db, r));
  const Balance before = w.balance_of(b().id);
  EXPECT_EQ(tick_work(), 1u);
  EXPECT_TRUE(std::holds_alternative<rs::TerminalStub>(relic(id_of(1)).status));
  EXPECT_TRUE(std::holds_alternative<rs::Live>(relic(id_of(2)).status));
  EXPECT_EQ(w.balance_of(b().id), before + 1);
}

}  // namespace hostile_relic_cases
}  // namespace
}  // namespace tesmir::engine::testing

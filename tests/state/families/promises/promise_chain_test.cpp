// A scheduled promise as signed transactions on the development genesis (its verb breaker
// lifted, as a matured enable leaves it): funded at creation, paid window by window by the
// sweep of the transactions that follow, under the driver's conservation check.
#include <gtest/gtest.h>

#include "core/actions/promises.hpp"
#include "state/engine/dispatch_fixture.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/stores/promises/scheduled_promises.hpp"

namespace tesmir::engine::testing {
namespace promise_chain_cases {
namespace {

struct PromiseSweepChain : ::testing::Test {
  World w;
  Timestamp now = kGenesisTs + 100;
  void SetUp() override { ASSERT_GE(w.keys.size(), 2u); }
  Result<void> send(const DevKey& from, std::vector<Action> actions) {
    Transaction t = w.tx(from, std::move(actions), now += 7);
    return apply_transaction(*w.engine, t);
  }
};

TEST_F(PromiseSweepChain, WindowsArePaidByTheTransactionsThatFollow) {
  const DevKey& a = w.keys[0];
  const DevKey& b = w.keys[1];
  ScheduledPromise p;
  p.promise_id = b32(0x61);
  p.total_amount_velkins = 30;
  p.num_distributions = 3;
  p.period_secs = 20;
  p.first_distribution_epoch = static_cast<std::uint64_t>(now + 30);
  p.recipient = b.id;
  p.residual = a.id;
  auto disabled = send(a, {Action(p)});
  ASSERT_FALSE(disabled);  // the development genesis disables the verb
  EXPECT_NE(disabled.error().message().find("ScheduledPromise"), std::string::npos) << disabled.error().message();
  ASSERT_TRUE(w.db->remove_meta("verb_disabled:ScheduledPromise"));

  const Balance a0 = w.balance_of(a.id);
  auto r = send(a, {Action(p)});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LE(w.balance_of(a.id), a0 - 30);
  const Balance b0 = w.balance_of(b.id);
  // Ticks of one velkin each from `a` to `b`, until the last window is long past.
  std::uint64_t ticks = 0;
  while (now < static_cast<Timestamp>(p.first_distribution_epoch) + 100) {
    r = send(a, {transfer(b.id, 1)});
    ASSERT_TRUE(r) << r.error().message();
    ++ticks;
    const auto stored = state::read_scheduled_promise(*w.db, p.promise_id);
    ASSERT_TRUE(stored && *stored);
    const std::uint64_t windows = (*stored)->windows_paid;
    // Every window due at this transaction's chain time is paid before its actions.
    const std::uint64_t due =
        now < static_cast<Timestamp>(p.first_distribution_epoch)
            ? 0
            : std::min<std::uint64_t>(3, (static_cast<std::uint64_t>(now) - p.first_distribution_epoch) / 20 + 1);
    EXPECT_EQ(windows, due) << "at " << now;
    EXPECT_EQ(w.balance_of(b.id), b0 + ticks + 10 * windows);
    EXPECT_EQ((*stored)->held_velkins, 30 - 10 * windows);
  }
}

}  // namespace
}  // namespace promise_chain_cases
}  // namespace tesmir::engine::testing

// The sender's Type-K setting (a strengthening at once, a weakening only after the delay in
// force) and its tithe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/actions/accounts.hpp"
#include "core/actions/refusals.hpp"
#include "state/engine/dispatch_fixture.hpp"
#include "state/engine/verb_rig.hpp"
#include "state/stores/accounts/type_k_settings.hpp"

namespace tesmir::engine {
namespace settings_cases {
namespace {

using testing::acct;
using testing::text;

// The site carries this time twice, so a change's settle time can be worked out as kT plus a delay
// in seconds.
constexpr Timestamp kT = 1'800'000'000;

// The verbs change `sender`, a working copy in memory, while load() and the sweep go to the
// database. A test that sweeps must therefore store() the copy first.
struct AccountSettingsTest : testing::DispatchDb {
  records::Account sender = account(1, 1000);
  testing::VerbRig rig{*db};
  TxId tx_id{};
  VerbSite site{tx_id, 0, kT, kT};

  Result<void> run(const Action& a) { return rig.run(sender, a, site); }
  static Action type_k(bool enabled, std::uint64_t delay) { return Action(TypeKConfigure{enabled, delay}); }
  // Takes pairs of a test account's number and its basis points, kept in order, since a refusal
  // may name a split by its index.
  static Action tithe(std::vector<std::pair<std::uint8_t, std::uint16_t>> splits) {
    SetTithe t;
    for (auto [who, bp] : splits) t.splits.push_back(TitheSplit{acct(who), bp});
    return Action(t);
  }
};

// Folds success and refusal into one string, so a single comparison covers both and a failed one
// prints the refusal's text.
std::string err(const Result<void>& r) { return r ? std::string("ok") : r.error().message(); }

TEST_F(AccountSettingsTest, TypeKDelayBoundsWhenEnabling) {
  const std::string range = TesmirError::TypeKDelayOutOfRange().message();
  // The upper bound is 30 days, 30 * 86'400 = 2'592'000 seconds, and is itself accepted below;
  // this is one second more.
  EXPECT_EQ(err(run(type_k(true, 2'592'001))), range);
  EXPECT_EQ(err(run(type_k(true, 0))), range);
  EXPECT_FALSE(sender.type_k_enabled);
  EXPECT_EQ(err(run(type_k(true, 2'592'000))), "ok");  // enabling is a strengthening: at once
  EXPECT_TRUE(sender.type_k_enabled);
  EXPECT_EQ(sender.type_k_delay_secs, 2'592'000u);
  EXPECT_EQ(err(run(type_k(true, 2'592'000))), "ok");  // the same setting again changes nothing
  // Had the repeat been taken for a weakening, a pending row would now stand for this owner.
  EXPECT_FALSE(state::pending_type_k_setting_of_owner(*db, sender.account_id)->has_value());
}

TEST_F(AccountSettingsTest, AWeakeningWaitsOutTheDelayInForce) {
  ASSERT_EQ(err(run(type_k(true, 3600))), "ok");
  // The sweep later settles the stored account, so the 3600 setting has to be in the database
  // before it runs.
  store(sender);
  ASSERT_EQ(err(run(type_k(true, 60))), "ok");
  EXPECT_EQ(sender.type_k_delay_secs, 3600u);  // not lowered yet
  auto pending = state::pending_type_k_setting_of_owner(*db, sender.account_id);
  ASSERT_TRUE(pending.has_value() && pending->has_value());
  // The wait is the old delay and not the 60 asked for: 1'800'000'000 + 3600 = 1'800'003'600.
  EXPECT_EQ((*pending)->settle_at, static_cast<std::uint64_t>(kT + 3600));
  // Meanwhile neither a second weakening nor a strengthening is taken.
  EXPECT_EQ(err(run(type_k(false, 0))), TesmirError::TypeKWeakeningPending().message());
  // 7200 is above the 3600 in force and would pass at once if nothing were pending.
  EXPECT_EQ(err(run(type_k(true, 7200))), TesmirError::TypeKWeakeningPending().message());

  auto engine = testing::engine_over(*db);
  // One second early, the sweep row runs without error and leaves the setting alone.
  ASSERT_TRUE(testing::run_sweep_row(*engine, "settle_type_k_setting_changes", kT + 3599));
  EXPECT_EQ(load(sender.account_id)->type_k_delay_secs, 3600u);
  // The settle time is inclusive: at exactly kT + 3600 the change is applied and its pending row
  // removed.
  ASSERT_TRUE(testing::run_sweep_row(*engine, "settle_type_k_setting_changes", kT + 3600));
  EXPECT_EQ(load(sender.account_id)->type_k_delay_secs, 60u);
  EXPECT_TRUE(load(sender.account_id)->type_k_enabled);
  EXPECT_FALSE(state::pending_type_k_setting_of_owner(*db, sender.account_id)->has_value());
}

// Delay 0 is refused when enabling but accepted here, because the bounds are not applied to a
// request that disables.
TEST_F(AccountSettingsTest, DisablingIsAWeakening) {
  ASSERT_EQ(err(run(type_k(true, 600))), "ok");
  store(sender);
  ASSERT_EQ(err(run(type_k(false, 0))), "ok");
  EXPECT_TRUE(sender.type_k_enabled);
  auto engine = testing::engine_over(*db);
  ASSERT_TRUE(testing::run_sweep_row(*engine, "settle_type_k_setting_changes", kT + 600));
  EXPECT_FALSE(load(sender.account_id)->type_k_enabled);
  // Settling turns the flag off and keeps the old delay; the 0 in the request is not written.
  EXPECT_EQ(load(sender.account_id)->type_k_delay_secs, 600u);
}

TEST_F(AccountSettingsTest, TitheRefusalsEachNameTheirCase) {
  store(account(2));
  store(account(3));
  // Nine splits of one basis point sum to 9 and none is zero, so the count alone is over its
  // limit. Accounts 4 to 10 are not stored, which shows the count is checked before the
  // destinations are looked up.
  const std::vector<std::pair<std::uint8_t, std::uint16_t>> nine = {{2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1},
                                                                     {7, 1}, {8, 1}, {9, 1}, {10, 1}};
  struct Case {
    Action a;
    std::string answer;
  };
  const Case cases[] = {
      {tithe(nine), "Too many tithe splits: 9, maximum is 8"},
      {tithe({{2, 5001}, {3, 5000}}), "Tithe splits sum to 10001 basis points, which exceeds the maximum of 10000 (100%)"},
      {tithe({{2, 10}, {3, 0}}), "Tithe split has zero basis points at index 1; each split must be >= 1"},
      {tithe({{2, 10}, {1, 10}}), "Self-tithe rejected: account cannot tithe to itself"},
      {tithe({{2, 10}, {2, 10}}), "Duplicate tithe destination: " + acct(2).to_b58()},
      {tithe({{2, 10}, {4, 10}}), "Tithe destination account " + acct(4).to_b58() + " does not exist"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(err(run(c.a)), c.answer);
    // The list starts empty, so this catches a refusal that has already copied some of its splits.
    EXPECT_TRUE(sender.tithe_splits.empty());
  }
  // 5000 + 5000 = 10000 is the whole 100% and still allowed; the refused case above was one basis
  // point over.
  ASSERT_EQ(err(run(tithe({{2, 5000}, {3, 5000}}))), "ok");
  ASSERT_EQ(sender.tithe_splits.size(), 2u);
  EXPECT_EQ(sender.tithe_splits[1].destination, acct(3));
  ASSERT_EQ(err(run(tithe({}))), "ok");  // the empty list clears
  EXPECT_TRUE(sender.tithe_splits.empty());
}

}  // namespace
}  // namespace settings_cases
}  // namespace tesmir::engine

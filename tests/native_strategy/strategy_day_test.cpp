// The day transition, the terminal outcome and the settlement step: the transition's checks in
// their order, the regular and terminal days, the mark and its later settlement, and the
// terminal arithmetic against hand computations.
#include <gtest/gtest.h>

#include "native_strategy/strategy_fixture.hpp"

namespace tesmir::native_strategy {
namespace {
namespace strategy_day_cases {

using testing::DayPrices;
using testing::StrategyFixture;

MidnightStep step_for(const StrategyFixture& f, const StrategySnapshot& s, std::uint64_t day, const DayPrices& p,
                      std::int64_t now) {
  const auto o = testing::evidence(f, day, p, std::min(now, f.close_of(day) + 60));
  auto step = verify_midnight_observation(s.mandate, s.market, f.recipe(), o, now);
  EXPECT_TRUE(step) << (step ? "" : step.error().debug());
  return step ? *step : MidnightStep{};
}

std::string verdict(const Hosted<std::pair<StrategySnapshot, DayRecord>>& r) {
  if (!r) return r.error().debug();
  if (const auto* h = std::get_if<day_outcome::Hold>(&r->second.outcome))
    return std::string(wire::enum_name(h->reason));
  return std::holds_alternative<day_outcome::Fill>(r->second.outcome) ? "Fill" : "Terminal";
}

DayPrices falling(std::uint64_t day) {
  const ExactUsdPrice base{(200 - day) * 1'000'000, 0}, quote{1'000'000, 0};
  return DayPrices{{base, base}, {quote, quote}};
}
DayPrices apart(std::uint64_t day) {
  DayPrices p = testing::rising_prices(day);
  p.base[1].whole += p.base[1].whole / 50;  // 2 % above provider A
  return p;
}

TEST(StrategyHostDay, TheChecksBeforeTheDayInTheirOrder) {
  const StrategyFixture f;
  const auto applied = testing::apply_days(f, 15);
  ASSERT_EQ(applied.records.size(), 15u);
  const StrategySnapshot& s = applied.state;
  const std::int64_t now = f.close_of(16) + 60;
  const MidnightStep step = step_for(f, s, 16, testing::rising_prices(16), now);
  const std::uint64_t stale = s.revision + 1;
  MidnightStep other_market = step;
  other_market.market_state_digest[0] ^= 1;
  EXPECT_EQ(verdict(apply_native_strategy_day(s, stale, other_market, now)), "Invalid(\"verified midnight context\")");
  EXPECT_EQ(verdict(apply_native_strategy_day(s, stale, step, now + 1)), "Invalid(\"verified midnight context\")");
  MidnightStep other_mandate = step;
  other_mandate.mandate_digest[0] ^= 1;
  EXPECT_EQ(verdict(apply_native_strategy_day(s, s.revision, other_mandate, now)),
            "Invalid(\"verified midnight context\")");
  EXPECT_EQ(verdict(apply_native_strategy_day(s, stale, step, now)), "StaleRevision");
  MidnightStep two = step;
  two.observation.derived.sources[1].batch.candles.push_back(two.observation.derived.sources[1].batch.candles[0]);
  EXPECT_EQ(verdict(apply_native_strategy_day(s, s.revision, two, now)),
            "Invalid(\"one complete day per transition\")");
  // Day 16 is warm on both sources and rising: the whole base holding is sold.
  EXPECT_EQ(verdict(apply_native_strategy_day(s, s.revision, step, now)), "Fill");
  // At revision 2^64 - 1 the day is decided, then the revision cannot move.
  StrategySnapshot top = s;
  top.revision = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(verdict(apply_native_strategy_day(top, top.revision, step, now)), "Arithmetic");
  // A settled strategy refuses a stale revision as stale.
  StrategySnapshot settled = s;
  settled.terminal = TerminalOutcome{};
  EXPECT_EQ(verdict(apply_native_strategy_day(settled, stale, step, now)), "StaleRevision");
  EXPECT_EQ(verdict(apply_native_strategy_day(settled, settled.revision, step, now)), "AlreadySettled");
}

TEST(StrategyHostDay, RegularDaysHoldOrFill) {
  // The funding at day 16's close: that day holds before the funding; a second earlier it
  // reaches the RSI rule.
  StrategyFixture f;
  f.binding_at = f.close_of(16);
  auto at = testing::apply_days(f, 15);
  const std::int64_t now = f.close_of(16) + 60;
  EXPECT_EQ(verdict(apply_native_strategy_day(at.state, at.state.revision,
                                              step_for(f, at.state, 16, testing::rising_prices(16), now), now)),
            "BeforeFunding");
  f.binding_at -= 1;
  at = testing::apply_days(f, 15);
  for (const DayRecord& r : at.records)
    EXPECT_EQ(std::get<day_outcome::Hold>(r.outcome).reason, HoldReason::BeforeFunding);
  auto day16 = apply_native_strategy_day(at.state, at.state.revision,
                                         step_for(f, at.state, 16, testing::rising_prices(16), now), now);
  ASSERT_EQ(verdict(day16), "Fill");
  EXPECT_EQ(day16->second.rsi, (std::array<std::optional<std::uint32_t>, 2>{1'000'000, 1'000'000}));
  // 96 dollars a lot: principal 99,920,000 x 96 x 10^24 / 10^26 exactly, nothing returned.
  const auto& fill = std::get<day_outcome::Fill>(day16->second.outcome).fill;
  EXPECT_EQ(fill.price, u128{96'000'000} * kPriceScale);
  EXPECT_EQ(fill.received, u128{95'923'200});
  EXPECT_EQ(fill.cost, u128{99'920'000});
  EXPECT_EQ(day16->first.position, (PositionBlock{0, 95'923'200, 80'000, 0, Holding::Quote}));

  // Falling prices ask to buy while the strategy holds base.
  f = StrategyFixture{};
  StrategySnapshot s = f.initial();
  std::int64_t t = f.binding_at;
  for (std::uint64_t d = 1; d <= 15; ++d) {
    ++t;
    auto r = apply_native_strategy_day(s, s.revision, step_for(f, s, d, falling(d), t), t);
    ASSERT_TRUE(r);
    s = r->first;
  }
  auto buy = apply_native_strategy_day(s, s.revision, step_for(f, s, 16, falling(16), now), now);
  EXPECT_EQ(verdict(buy), "AlreadyPositioned");
  ASSERT_TRUE(buy) << buy.error().debug();
  EXPECT_EQ(buy->second.position_before, buy->second.position_after);
  // Providers 2 % apart on a warm regular day hold.
  const auto warm = testing::apply_days(f, 15);
  EXPECT_EQ(verdict(apply_native_strategy_day(warm.state, warm.state.revision,
                                              step_for(f, warm.state, 16, apart(16), now), now)),
            "ProvidersDisagree");
}

// Evidence may arrive late: three days applied at once after the third midnight. The oldest
// is past the feeds' maximum age and holds; nothing deadlocks.
TEST(StrategyHostDay, ThreeLateDaysAtOnce) {
  const StrategyFixture f;
  auto at = testing::apply_days(f, 15);
  StrategySnapshot s = at.state;
  const std::int64_t now = f.close_of(18) + 60;
  std::vector<std::string> outcomes;
  for (std::uint64_t d = 16; d <= 18; ++d) {
    const auto o = testing::evidence(f, d, testing::rising_prices(d), f.close_of(d) + 60);
    auto step = verify_midnight_observation(s.mandate, s.market, f.recipe(), o, now);
    ASSERT_TRUE(step) << step.error().debug();
    auto r = apply_native_strategy_day(s, s.revision, *step, now);
    outcomes.push_back(verdict(r));
    ASSERT_TRUE(r);
    s = r->first;
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"StaleObservation", "Fill", "AlreadyPositioned"}));
  EXPECT_EQ(s.revision, 18u);
}

TEST(StrategyHostDay, TheTerminalDayMarksAndTheSettlementValues) {
  StrategyFixture f;
  f.maturity = f.close_of(16) + 3'600;  // day 16 is the terminal UTC close
  const auto at = testing::apply_days(f, 15);
  const StrategySnapshot& s = at.state;
  const std::int64_t early = f.close_of(16) + 60;
  auto marked = apply_native_strategy_day(s, s.revision, step_for(f, s, 16, testing::rising_prices(16), early), early);
  ASSERT_EQ(verdict(marked), "PendingOriginalMaturity");
  ASSERT_TRUE(marked->first.mark);
  EXPECT_EQ(marked->first.mark->at, f.close_of(16));
  EXPECT_EQ(marked->first.mark->value, u128{96'000'000} * kPriceScale);
  EXPECT_FALSE(marked->first.terminal);
  // Terminal disagreement fails the day rather than holding it.
  EXPECT_EQ(verdict(apply_native_strategy_day(s, s.revision, step_for(f, s, 16, apart(16), early), early)),
            "TerminalDisagreement");
  // After the mark every day is the wrong day.
  const StrategySnapshot& m = marked->first;
  EXPECT_EQ(verdict(apply_native_strategy_day(
                m, m.revision, step_for(f, m, 17, testing::rising_prices(17), early + 86'400), early + 86'400)),
            "WrongDay");
  // The settlement: stale first, then the time, then the mark.
  EXPECT_EQ(settle_native_strategy_terminal(m, m.revision + 1, f.maturity).error().debug(), "StaleRevision");
  EXPECT_EQ(settle_native_strategy_terminal(m, m.revision, f.maturity - 1).error().debug(),
            "Invalid(\"original maturity\")");
  EXPECT_EQ(settle_native_strategy_terminal(s, s.revision, f.maturity).error().debug(), "AwaitingEvidence");
  auto settled = settle_native_strategy_terminal(m, m.revision, f.maturity);
  ASSERT_TRUE(settled);
  ASSERT_TRUE(settled->terminal);
  EXPECT_EQ(settled->revision, m.revision + 1);
  EXPECT_EQ(settled->terminal->settled_at, f.maturity);
  EXPECT_EQ(settled->terminal->capped_units, kFundedBaseUnits);  // never traded
  EXPECT_EQ(settled->terminal->headroom_units, kFundedBaseUnits);
  EXPECT_EQ(settle_native_strategy_terminal(*settled, settled->revision, f.maturity).error().debug(), "AlreadySettled");
  auto later = settle_native_strategy_terminal(m, m.revision, f.maturity + 1);
  ASSERT_TRUE(later) << later.error().debug();
  EXPECT_NE(later->audit_commitment, settled->audit_commitment);
  EXPECT_EQ(wire::encode(*settled->terminal).size(), 755u);

  // The terminal day applied at the maturity itself settles in the same transition.
  auto same =
      apply_native_strategy_day(s, s.revision, step_for(f, s, 16, testing::rising_prices(16), f.maturity), f.maturity);
  ASSERT_EQ(verdict(same), "Terminal");
  EXPECT_EQ(same->first.revision, s.revision + 1);
  EXPECT_EQ(same->first.terminal->settled_at, f.maturity);
}

TEST(StrategyHostDay, TheTerminalArithmeticCapsAtTwiceTheFundedLot) {
  const u128 fifty = 50 * static_cast<u128>(kPriceScale);
  const TerminalMark mark{86'400, fifty, 0, std::nullopt};
  struct Case {
    u128 base, quote;
    u128 capped, headroom;
  };
  const Case cases[] = {{100'000'000, 0, 100'000'000, 100'000'000},
                        {0, 100, 200'000'000, 0},
                        {0, 101, 200'000'000, 0},
                        {0, 99, 198'000'000, 2'000'000}};
  for (const Case& c : cases) {
    auto t = compute_terminal_outcome(c.base, c.quote, mark, 90'000);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->capped_units, c.capped);
    EXPECT_EQ(t->headroom_units, c.headroom);
  }
  auto outcome = compute_terminal_outcome(0, 101, mark, 90'000);
  ASSERT_TRUE(outcome) << outcome.error().debug();
  const auto& t = *outcome;
  EXPECT_EQ(U256::from_be_bytes(t.total_units), U256::from_u128(202'000'000));
  EXPECT_EQ(U256::from_be_bytes(t.derivation[0]), U256::mul_u128(101, u128{100'000'000} * kPriceScale));
  EXPECT_EQ(wire::encode(t).size(), 226u);
  EXPECT_EQ(compute_terminal_outcome(0, 1, TerminalMark{}, 0).error().debug(), "Arithmetic");
  EXPECT_EQ(strategy_revision_overflow().message(), "storage error: strategy revision overflow");
}

}  // namespace strategy_day_cases
}  // namespace
}  // namespace tesmir::native_strategy

// The anchor strategy's fill evaluation on the worked example: the refusals in their order,
// the size, fee and price band to the unit, and the accounting and trade clock after a fill.
#include <gtest/gtest.h>

#include "investment/anchor_strategy.hpp"
#include "investment/book_fixture.hpp"

namespace tesmir::investment {
namespace {
namespace anchor_fill_cases {

using testing::BookFixture;
using testing::id_of;

// With candles 60 seconds apart, this is the close of the third one, the candle whose signal the
// fills below act on.
constexpr std::int64_t kLastClose = BookFixture::kFirstClose + 120;

// Members initialise in declaration order, so f must stand before a, which is built from it. Tests
// then edit a or s in place; an edit to one does not rebuild the other.
struct FillWorld {
  BookFixture f;
  AccountingSnapshot a = f.accounting();
  StrategySnapshot s;
  FillWorld() {
    a.quotes = {f.quote_of(0x01)};
    s = f.observed(a);
  }
  // Evaluates without changing s or a, so one world can be asked about many times; the state after
  // a fill exists only in the returned value.
  std::string outcome(std::int64_t now, std::uint8_t quote = 0x01, std::uint8_t execution = 0xE1) const {
    auto r = evaluate_strategy_fill(s, a, id_of(quote), now, id_of(execution));
    return r ? "filled" : r.error().text();
  }
};

std::string no_trade(const char* reason) { return std::string("no strategy-authorized trade: ") + reason; }
const std::string kMismatch = "quote does not satisfy exact direction, size, fee or price bounds";

TEST(AnchorStrategyFill, ArithmeticHelpers) {
  // The principal and its fee must fit the budget together. At 30 basis points 998 carries a fee
  // of 2 (2.994 rounded down) and totals 1,000, while 999 would total 1,001.
  EXPECT_EQ(*max_principal_within(1'000, 30), 998u);
  EXPECT_EQ(*max_principal_within(0, 30), 0u);
  EXPECT_EQ(*max_principal_within(10'000, 0), 10'000u);
  const u128 max = ~u128{0};
  // The product of two full u128 values needs 256 bits in between, though the quotient fits again.
  EXPECT_EQ(*mul_div_floor(max, max, max), max);
  EXPECT_EQ(*mul_div_ceil(7, 3, 2), 11u);
  EXPECT_EQ(*mul_div_floor(7, 3, 2), 10u);
  EXPECT_EQ(mul_div_floor(1, 1, 0).error().kind(), AnchorStrategyError::Kind::Arithmetic);
  EXPECT_EQ(mul_div_floor(max, 2, 1).error().kind(), AnchorStrategyError::Kind::Arithmetic);
  // max * max divided by max - 1 is a little over max + 1, so the quotient itself no longer fits
  // in 128 bits.
  EXPECT_EQ(mul_div_ceil(max, max, max - 1).error().kind(), AnchorStrategyError::Kind::Arithmetic);
}

TEST(AnchorStrategyFill, RefusalsInTheirOrder) {
  const FillWorld w;
  const std::int64_t fresh = kLastClose + 10;
  // The RSI runs from 0 to 1,000,000, and this value lies exactly on the buy threshold. That is
  // why the inclusive boundary fills here and the strict one below refuses.
  EXPECT_EQ(rsi_value(w.s), 300'000u);
  EXPECT_EQ(w.outcome(fresh), "filled");
  // Maturity is judged before the observation exists.
  EXPECT_EQ(w.outcome(BookFixture::kMaturity), no_trade("Matured"));
  FillWorld empty;
  // A fresh state has taken in no candle, so there is no signal to judge.
  empty.s = empty.f.fresh(empty.a);
  EXPECT_EQ(empty.outcome(fresh), no_trade("MissingObservation"));
  // The age limit is inclusive: 3,600 seconds after the close still fills, one second more is
  // stale.
  EXPECT_EQ(w.outcome(kLastClose + 3600), "filled");
  EXPECT_EQ(w.outcome(kLastClose + 3601), no_trade("StaleObservation"));
  // A time before the last close, or before the accounting's own chain time, is reported as
  // invalid input and not as a refusal to trade.
  EXPECT_EQ(w.outcome(kLastClose - 1), "invalid strategy state or input: future observation");
  EXPECT_EQ(w.outcome(w.a.chain_time - 1), "invalid strategy state or input: evaluation time regression");

  FillWorld strict;
  strict.s.terms.threshold_boundary = ThresholdBoundary::Strict;
  EXPECT_EQ(strict.outcome(fresh), no_trade("BetweenThresholds"));

  FillWorld warming;
  // A period of 3 needs three changes, but three candles give only two, so there is no RSI yet.
  // The averages are cleared to match a state in which none has been formed.
  warming.s.terms.rsi_period = 3;
  warming.s.recent_changes = w.s.recent_changes;
  warming.s.average_gain_scaled = warming.s.average_loss_scaled = 0;
  EXPECT_EQ(warming.outcome(fresh), no_trade("WarmingUp"));
}

TEST(AnchorStrategyFill, SizeFeeAndBandToTheUnit) {
  const std::int64_t now = kLastClose + 10;
  struct Case {
    const char* name;
    u128 maker_units, deed_units, fee;
    bool reserved;
    std::string want;
  };
  // Both ends of the counter amount are inclusive, while principal and fee must match exactly: one
  // unit less principal is refused although it would cost the deed less.
  const Case cases[] = {
      {"the minimum", 1'977, 998, 2, false, "filled"},
      {"the maximum", 2'016, 998, 2, false, "filled"},
      {"below the minimum", 1'976, 998, 2, false, kMismatch},
      {"above the maximum", 2'017, 998, 2, false, kMismatch},
      {"one unit less principal", 2'000, 997, 2, false, kMismatch},
      {"fee off by one", 2'000, 998, 3, false, kMismatch},
      {"already reserved", 2'000, 998, 2, true, kMismatch},
  };
  for (const Case& c : cases) {
    FillWorld w;
    w.a.quotes = {w.f.quote_of(0x01, c.maker_units, c.deed_units, c.fee)};
    // The amounts of this quote are right, so only its status can cause the refusal.
    if (c.reserved) w.a.quotes[0].status = quote_status::Reserved{now - 1};
    auto r = evaluate_strategy_fill(w.s, w.a, id_of(0x01), now, id_of(0xE1));
    EXPECT_EQ(r ? "filled" : r.error().text(), c.want) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->principal_units, 998u);
    EXPECT_EQ(r->fee_units, 2u);
    EXPECT_EQ(r->minimum_counter_units, 1'977u);
    EXPECT_EQ(r->maximum_counter_units, 2'016u);
    EXPECT_EQ(r->direction, Direction::BuyBase);
    EXPECT_EQ(r->rsi, 300'000u);
    // The digest names the state the decision was made from, not the successor in r->strategy.
    EXPECT_EQ(r->state_digest, *anchor_strategy_state_digest(w.s));
  }
  FillWorld none;
  EXPECT_EQ(none.outcome(now, 0x02), kMismatch);  // no quote has the id

  FillWorld held;
  // Units in trade_held do not count towards the budget, so the principal comes to 0. With the
  // quotes cleared as well, the answer shows that size is judged before a quote is looked up.
  held.a.positions[0].trade_held = held.a.positions[0].available;
  held.a.positions[0].available = 0;
  held.a.quotes.clear();
  held.s = held.f.observed(held.a);
  EXPECT_EQ(held.outcome(now), no_trade("BelowMinimumSize"));
}

TEST(AnchorStrategyFill, AFillMovesTheAccountingAndStampsTheClock) {
  FillWorld w;
  const std::int64_t now = kLastClose + 10;
  w.a.quotes.push_back(w.f.quote_of(0x02));
  auto r = evaluate_strategy_fill(w.s, w.a, id_of(0x01), now, id_of(0xE1));
  ASSERT_TRUE(r) << r.error().text();
  const AccountingSnapshot& after = r->accounting;
  // One fill advances the revision by two, so a caller must not expect the next number.
  EXPECT_EQ(after.revision, w.a.revision + 2);
  EXPECT_EQ(after.chain_time, now);
  EXPECT_EQ(after.quotes[0].status, QuoteStatus{quote_status::Settled{now}});
  // Reads available units only and gives 0 for an owner without a position, so a missing transfer
  // shows up as a wrong number.
  const auto units = [&](const ClaimOwner& owner, const Id& compartment) {
    for (const Position& p : after.positions)
      if (p.owner == owner && p.compartment_id == compartment) return p.available;
    return u128{0};
  };
  const ClaimOwner deed{claim_owner::Deed{w.f.deed_id}}, maker{claim_owner::Account{w.f.maker}};
  // Nothing is created or lost: 1,000 left, 998 to the maker and 2 in fees make the deed's former
  // 2,000, and on the base side 2,000 and 8,000 make 10,000.
  EXPECT_EQ(units(deed, w.f.quote_compartment), 1'000u);
  EXPECT_EQ(units(deed, w.f.base_compartment), 2'000u);
  EXPECT_EQ(units(maker, w.f.base_compartment), 8'000u);
  EXPECT_EQ(units(maker, w.f.quote_compartment), 998u);
  EXPECT_EQ(units(ClaimOwner{claim_owner::Account{w.f.fee_recipient}}, w.f.quote_compartment), 2u);
  EXPECT_EQ(after.deeds[0].fees_paid[0], 2u);
  // Two separate marks are kept: the candle that gave the signal, which guards against reusing it,
  // and the time of the fill, which starts the trade interval.
  EXPECT_EQ(r->strategy.last_trade_candle, kLastClose);
  EXPECT_EQ(r->strategy.last_trade_at, now);

  // The next quote: the same execution, then another one at the same time, then after the
  // interval on the same candle.
  FillWorld next = w;
  // Strategy and accounting move on together, since both belong to the same fill.
  next.s = r->strategy;
  next.a = after;
  // The interval has not passed here either, so the repeated execution id is the check that comes
  // first.
  EXPECT_EQ(next.outcome(now, 0x02, 0xE1), no_trade("SameExecution"));
  EXPECT_EQ(next.outcome(now, 0x02, 0xE2), no_trade("TradeInterval"));
  EXPECT_EQ(next.outcome(now + 60, 0x02, 0xE2), no_trade("ReusedCandle"));
  next.s.terms.signal_reuse = SignalReuse::EachTradePeriod;
  // The budget is half of what is left: 500 units, a principal of 499 and a fee of 1.
  next.a.quotes[1] = w.f.quote_of(0x02, 1'000, 499, 1);
  // 499 carries a fee of 1 (1.497 rounded down) and uses the 500 exactly; a principal of 500 would
  // need 501.
  EXPECT_EQ(next.outcome(now + 60, 0x02, 0xE2), "filled");
}

}  // namespace anchor_fill_cases
}  // namespace
}  // namespace tesmir::investment

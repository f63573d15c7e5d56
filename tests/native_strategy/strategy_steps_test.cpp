// The day's pure steps: each source's relative strength and the trade signal (the bands'
// inclusive edges, the order of the holds), and the whole-position fill with its split fee
// formula and its two audited divisions, against hand computations.
#include <gtest/gtest.h>

#include "native_strategy/strategy_fixture.hpp"

namespace tesmir::native_strategy {
namespace {
namespace strategy_steps_cases {

using testing::StrategyFixture;

// A market after the day with both sources at `samples` and averages giving the two RSIs.
DualFeedSnapshot market(const StrategyFixture& f, std::uint64_t samples,
                        std::array<std::pair<u128, u128>, 2> averages) {
  // Starting from the fixture's initial market keeps its terms in place, so only the inputs of the
  // signal change. Both sources get the same last close, which lets a case measure age from either
  // one.
  DualFeedSnapshot m = f.initial().market;
  for (std::size_t i = 0; i < 2; ++i) {
    m.histories[i].samples_seen = samples;
    m.histories[i].last_candle = investment::PreciseCandle{f.close_of(samples), 1, 0};
    m.histories[i].average_gain_scaled = averages[i].first;
    m.histories[i].average_loss_scaled = averages[i].second;
  }
  return m;
}

// Folds the variant into one string, so a table row can expect a trade or a hold in the same
// column. Anything that is not a Direction must be a HoldReason, or std::get throws.
std::string name(const TradeSignal& s) {
  if (const auto* d = std::get_if<Direction>(&s)) return *d == Direction::BuyBase ? "BuyBase" : "SellBase";
  return std::string(wire::enum_name(std::get<HoldReason>(s)));
}

TEST(StrategyHostSteps, TheSignalTakesBothSourcesInclusively) {
  const StrategyFixture f;
  using P = std::pair<u128, u128>;
  // Each pair is average gain and average loss, and the RSI in millionths is gain / (gain + loss):
  // 3 / (3 + 7) gives 300,000, and 300,001 / 1,000,000 gives 300,001. These sit exactly on a
  // band's edge or one step inside the neutral range.
  const P r300k{3, 7}, r300k1{300'001, 699'999}, r700k{7, 3}, r699k{699'999, 300'001}, zero{0, 0};
  // Fourteen samples give no RSI although the averages are already set; the fifteenth makes the
  // same averages count.
  EXPECT_EQ(source_rsi_pair(market(f, 14, {r300k, r300k}))[0], std::nullopt);
  EXPECT_EQ(source_rsi_pair(market(f, 15, {r300k, r300k1})),
            (std::array<std::optional<std::uint32_t>, 2>{300'000, 300'001}));
  // With neither gain nor loss the ratio would be 0 / 0, and the result is the midpoint.
  EXPECT_EQ(source_rsi_pair(market(f, 15, {zero, r700k}))[0], 500'000u);
  struct Case {
    const char* name;
    DualFeedSnapshot market;
    std::int64_t at_offset;  // after the last close
    bool within;
    std::string want;
  };
  // Rows that expect a hold for disagreement or age reuse averages that would otherwise buy, so
  // the hold must win over the trade. The cold row also has its providers apart, which pins
  // warming up as the earlier answer. The age limit is inclusive: 172,800 seconds still buys and
  // 172,801 does not.
  const Case cases[] = {
      {"both 300,000", market(f, 15, {r300k, r300k}), 60, true, "BuyBase"},
      {"300,000 and 300,001", market(f, 15, {r300k, r300k1}), 60, true, "SourcesDisagree"},
      {"both 700,000", market(f, 15, {r700k, r700k}), 60, true, "SellBase"},
      {"699,999 and 700,000", market(f, 15, {r699k, r700k}), 60, true, "SourcesDisagree"},
      {"zero averages", market(f, 15, {zero, zero}), 60, true, "BetweenThresholds"},
      {"providers apart", market(f, 15, {r300k, r300k}), 60, false, "ProvidersDisagree"},
      {"cold source before disagreement", market(f, 14, {zero, zero}), 60, false, "WarmingUp"},
      {"older than the maximum age", market(f, 15, {r300k, r300k}), 2 * 86'400 + 1, true, "StaleObservation"},
      {"at the maximum age", market(f, 15, {r300k, r300k}), 2 * 86'400, true, "BuyBase"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(name(rsi_signal(c.market, c.market.histories[0].last_candle->close_at + c.at_offset, c.within)), c.want)
        << c.name;
  const DualFeedSnapshot warm = market(f, 15, {r300k, r300k});
  // The averages that buy 60 seconds after the close hold once the decision time reaches the
  // maturity.
  EXPECT_EQ(name(rsi_signal(warm, warm.terms.maturity, true)), "StaleObservation");
  EXPECT_EQ(name(rsi_signal(f.initial().market, f.binding_at, true)), "WarmingUp");
}

PositionBlock holding(u128 base, u128 quote, Holding h) { return PositionBlock{base, quote, 0, 0, h}; }

TEST(StrategyHostSteps, FillsRoundTheIncomingDownAndTheOutgoingUp) {
  constexpr u128 k50 = 50 * static_cast<u128>(kPriceScale);
  const u128 k8e25 = 80'000'000 * static_cast<u128>(kPriceScale);
  // The split fee formula: floor(spent x 8 / 10,000).
  for (const auto& [spent, fee] : {std::pair<u128, u128>{9'999, 7}, {10'000, 8}, {1'249, 0}}) {
    auto r = plan_fill(holding(spent, 0, Holding::Base), Direction::SellBase, k8e25, false);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->fill.fee, fee);
  }
  // The fee leaves 99,920,000 to convert, and at 50 per 100,000,000 base units that is 49.96, so
  // 49 is received. Those 49 cost 49 x 100,000,000 / 50 = 98,000,000, and the other 1,920,000 go
  // back to the holder.
  auto at50 = plan_fill(holding(100'000'000, 0, Holding::Base), Direction::SellBase, k50, true);
  ASSERT_TRUE(at50 && *at50);
  const ReferenceFill& a = (*at50)->fill;
  EXPECT_EQ(a.spent, u128{100'000'000});
  EXPECT_EQ(a.fee, u128{80'000});
  EXPECT_EQ(a.received, u128{49});
  EXPECT_EQ(a.cost, u128{98'000'000});
  EXPECT_EQ(a.returned, u128{1'920'000});
  EXPECT_TRUE(a.price_half);
  EXPECT_EQ(U256::from_be_bytes(a.conversion.numerator), U256::mul_u128(99'920'000, k50));
  EXPECT_EQ(U256::from_be_bytes(a.conversion.divisor), lot_price_scale());
  EXPECT_EQ(U256::from_be_bytes(a.back_conversion.remainder), U256());
  // The returned base stays in the position beside the quote, yet the holding flips to Quote.
  EXPECT_EQ((*at50)->position, (PositionBlock{1'920'000, 49, 80'000, 0, Holding::Quote}));

  // Here 99,920,000 x 0.8 is exactly 79,936,000, so the cost takes everything after the fee and
  // nothing returns.
  auto high = plan_fill(holding(100'000'000, 0, Holding::Base), Direction::SellBase, k8e25, false);
  ASSERT_TRUE(high && *high);
  EXPECT_EQ((*high)->fill.received, u128{79'936'000});
  EXPECT_EQ((*high)->fill.cost, u128{99'920'000});
  EXPECT_EQ((*high)->fill.returned, u128{0});

  // Buying back what the sale at 50 received: the incoming base is rounded down.
  auto back = plan_fill((*at50)->position, Direction::BuyBase, k50, false);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->fill.fee, u128{0});
  EXPECT_EQ((*back)->fill.received, u128{98'000'000});
  // The 98,000,000 bought joins the 1,920,000 kept from the sale, so the round trip loses just the
  // 80,000 fee.
  EXPECT_EQ((*back)->position.base_units, u128{99'920'000});
  EXPECT_EQ((*back)->position.holding, Holding::Base);

  // A tiny holding at a high price is the zero fill; a full quote inventory cannot receive.
  const u128 top = static_cast<u128>(kPriceScale) * kPriceScale;
  auto tiny = plan_fill(holding(0, 1'000, Holding::Quote), Direction::BuyBase, top, false);
  // Two layers are checked: the call succeeds, but the optional inside is empty, so a fill of zero
  // is not an error.
  ASSERT_TRUE(tiny);
  EXPECT_FALSE(*tiny);
  // The quote side already holds the largest u128, so adding the 49 received would overflow.
  auto full = plan_fill(holding(100'000'000, ~u128{0}, Holding::Base), Direction::SellBase, k50, false);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().debug(), "InventoryCapacity");
  // A zero divisor and a quotient wider than 128 bits are told apart by their errors.
  EXPECT_EQ(audited_div_u128(U256(1), U256()).error().debug(), "Arithmetic");
  EXPECT_EQ(audited_div_u128(U256::max(), U256(1)).error().debug(), "InventoryCapacity");

  // These sizes pin the encoded layout, so adding or widening a field shows up here.
  EXPECT_EQ(wire::encode(a).size(), 325u);
  Bytes block, leg;
  write_position_block(block, (*at50)->position);
  write_fill_leg(leg, a.conversion);
  EXPECT_EQ(block.size(), 68u);
  EXPECT_EQ(leg.size(), 112u);
}

}  // namespace strategy_steps_cases
}  // namespace
}  // namespace tesmir::native_strategy

// The exact USD ratio, the midnight audit and the check of one day's evidence: the ratio and
// midpoint edges as tables, the evidence refusals in the order they are checked.
#include <gtest/gtest.h>

#include "native_strategy/strategy_fixture.hpp"

namespace tesmir::native_strategy {
namespace {
namespace midnight_ratio_cases {

using testing::StrategyFixture;

// Quotient and remainder are set directly and need not follow from the two prices. That lets the
// midpoint be tested on small numbers, as the audit takes both as given.
ExactUsdRatio synthetic(u128 ratio, u128 remainder, u128 quote) {
  ExactUsdRatio r;
  r.base_usd = 1;
  r.quote_usd = quote;
  r.ratio = ratio;
  r.remainder = U256::from_u128(remainder).to_be_bytes();
  return r;
}

TEST(MidnightFeedRatio, MidpointsRoundUpOnlyWhenTheFractionsReachOne) {
  struct Case {
    u128 r0, r1;
    u128 midpoint;
    bool round_up;
  };
  // Floors 7 and 8 over Y = 10: the fractions 0.6 + 0.3, 0.6 + 0.5 and exactly 0.6 + 0.4.
  const Case cases[] = {{6, 3, 7, false}, {6, 5, 8, true}, {6, 4, 8, true}};
  for (const Case& c : cases) {
    auto a = build_midnight_audit(Id{}, {}, {synthetic(7, c.r0, 10), synthetic(8, c.r1, 10)});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->first.midpoint, c.midpoint) << static_cast<int>(c.r1);
    EXPECT_EQ(a->first.round_up, c.round_up) << static_cast<int>(c.r1);
  }
  // An even sum never rounds.
  auto even = build_midnight_audit(Id{}, {}, {synthetic(7, 9, 10), synthetic(9, 9, 10)});
  ASSERT_TRUE(even);
  EXPECT_EQ(even->first.midpoint, u128{8});
  EXPECT_FALSE(even->first.round_up);
}

TEST(MidnightFeedRatio, ToleranceIsOnePercentOfTheExactCrossProducts) {
  const ExactUsdPrice one{1, 0};  // 10^18 in the 10^-18 scale
  const auto r = [&](ExactUsdPrice base) { return *exact_usd_ratio(base, one, 1); };
  // The first member of the pair is the audit record, the second tells whether the two sources
  // agree within the tolerance. Both ratios share one quote price and a lot of 1, so only the base
  // prices can separate them.
  const auto audit = [&](ExactUsdPrice b0, ExactUsdPrice b1) {
    return *build_midnight_audit(Id{}, {}, {r(b0), r(b1)});
  };
  const auto equal = audit({100, 0}, {100, 0});
  EXPECT_TRUE(equal.second);
  EXPECT_EQ(U256::from_be_bytes(equal.first.scaled_difference), U256());
  EXPECT_EQ(equal.first.midpoint, equal.first.ratios[0].ratio);
  // The difference of 1 is exactly 1 % of 100, so the limit is inclusive. The next row adds 10^-18
  // and fails, which also shows that the larger price is not the yardstick: 1 % of 101 would be
  // 1.01 and would still admit it.
  EXPECT_TRUE(audit({100, 0}, {101, 0}).second);   // exactly 1 % apart
  EXPECT_FALSE(audit({100, 0}, {101, 1}).second);  // B1 + 1
  // The same pair in the other order gets the same verdict.
  EXPECT_TRUE(audit({101, 0}, {100, 0}).second);
  EXPECT_EQ(wire::encode(equal.first).size(), 529u);
}

TEST(MidnightFeedRatio, TheRatioIsExactAndBounded) {
  struct Case {
    ExactUsdPrice base, quote;
    u128 lot;
    std::string want;
  };
  // In the first row N and Y are both 10^36, so q = 1, which is refused as too small. In the
  // second N = 10^36 x 10^8 x 10^18 = 10^62 over Y = 10^18, and q = 10^44 does not fit in 128
  // bits. That row also shows that a lot of 10^8 passes the lot check, while 10^8 + 1 does not. A
  // whole part of zero is refused even with a fraction, and at 10^18 the fraction must be zero.
  const Case cases[] = {
      {{1, 0}, {kPriceScale, 0}, 1, "Invalid(\"derived precision bounds\")"},  // q = 1
      {{kPriceScale, 0}, {1, 0}, 100'000'000, "Invalid(\"derived precision bounds\")"},
      {{0, 0}, {0, 0}, 0, "Invalid(\"quote lot bound\")"},  // before the prices
      {{0, 0}, {0, 0}, 100'000'001, "Invalid(\"quote lot bound\")"},
      {{0, 5}, {1, 0}, 1, "Invalid(\"USD precision bounds\")"},
      {{1, 0}, {kPriceScale, 1}, 1, "Invalid(\"USD precision bounds\")"},
  };
  for (const Case& c : cases) {
    auto r = exact_usd_ratio(c.base, c.quote, c.lot);
    EXPECT_EQ(r ? std::string("ok") : r.error().debug(), c.want);
  }
  // 81 dollars a lot against a token of 7 micro-dollars a lot of 10^6: N = B x L x 10^18 and
  // q, r exactly N / Y.
  auto r = exact_usd_ratio({81'000'000, 0}, {7, 0}, 1'000'000);
  ASSERT_TRUE(r);
  // The expected values are worked out again in 256 bits, since N is about 8.1 x 10^49 here and
  // would overflow a u128.
  const U256 n = *checked_mul(U256::mul_u128(r->base_usd, 1'000'000), U256::from_u128(kPriceScale));
  EXPECT_EQ(U256::from_be_bytes(r->numerator), n);
  const auto [q, rem] = *divmod(n, U256::from_u128(7 * static_cast<u128>(kPriceScale)));
  EXPECT_EQ(U256::from_u128(r->ratio), q);
  EXPECT_EQ(U256::from_be_bytes(r->remainder), rem);
  // 81 times a power of ten is never a multiple of 7, so a remainder must be left. Without this
  // check the comparison above could pass on two zeros.
  EXPECT_NE(rem, U256());
}

// The members are initialised in the order they are declared, so f must stay first: the snapshot,
// the acceptance time and the evidence are all derived from it. Each TEST_F gets a fresh object,
// so a test may move the acceptance time without affecting another.
struct MidnightFeedEvidence : ::testing::Test {
  StrategyFixture f;
  StrategySnapshot initial = f.initial();
  std::int64_t now = f.binding_at + 1;
  SignedMidnightObservation obs = testing::evidence(f, 1, testing::rising_prices(1), f.close_of(1) + 60);
  // Reads the acceptance time at the moment of the call, so a test that changes it must do so
  // before checking.
  std::string check(const SignedMidnightObservation& o) const {
    auto s = verify_midnight_observation(initial.mandate, initial.market, f.recipe(), o, now);
    return s ? "ok" : s.error().debug();
  }
};

TEST_F(MidnightFeedEvidence, RefusalsInTheirOrder) {
  ASSERT_EQ(check(obs), "ok");
  struct Case {
    const char* name;
    std::function<void(SignedMidnightObservation&)> edit;
    std::string want;
  };
  // Most edits leave the old signatures in place and would also fail as forged. The refusal named
  // in the row therefore holds only while its check runs before the signatures are verified. In
  // the same way the oversized body no longer matches its digest, yet its length is reported
  // first.
  const Case cases[] = {
      {"body of 65,537 bytes", [](SignedMidnightObservation& o) { o.responses.provider_a_combined.assign(65'537, 1); },
       "Invalid(\"retained public response bound\")"},
      {"empty body", [](SignedMidnightObservation& o) { o.responses.provider_b_quote.clear(); },
       "Invalid(\"retained public response bound\")"},
      {"another body", [](SignedMidnightObservation& o) { o.responses.provider_b_base.push_back(0); },
       "Invalid(\"retained response digest mapping\")"},
      {"another sequence", [](SignedMidnightObservation& o) { o.sources[0].source.sequence = 1; },
       "Invalid(\"source binding or sequence\")"},
      {"published after acceptance", [&](SignedMidnightObservation& o) { o.sources[1].source.published_at = now + 1; },
       "Invalid(\"provider or future publication\")"},
      {"another slug",
       [](SignedMidnightObservation& o) {
         // The slug is well formed but is not the one the recipe names, so the refusal comes from
         // the comparison with the recipe and not from the identifier rules.
         o.sources[1].source.base.provider_asset = {provider_asset::Slug{"bitcoin"}};
       },
       "Invalid(\"operand recipe\")"},
      {"no signature", [](SignedMidnightObservation& o) { o.sources[0].signatures.clear(); },
       "Invalid(\"source signature count\")"},
      {"short signature", [](SignedMidnightObservation& o) { o.sources[0].signatures[0].signature.pop_back(); },
       "Invalid(\"source signature length\")"},
      {"same key twice",
       [](SignedMidnightObservation& o) { o.sources[0].signatures.push_back(o.sources[0].signatures[0]); },
       "Signature"},
      {"another key", [](SignedMidnightObservation& o) { o.sources[1].signatures[0].key_index = 1; }, "Signature"},
      {"forged", [](SignedMidnightObservation& o) { o.sources[1].signatures[0].signature[7] ^= 1; }, "Signature"},
      {"two candles",
       [](SignedMidnightObservation& o) {
         // The second candle is a copy of the first, so the count of candles is what fails and not
         // their content.
         o.derived.sources[0].batch.candles.push_back(o.derived.sources[0].batch.candles[0]);
       },
       "Invalid(\"derived bounds\")"},
      {"derived published otherwise",
       [](SignedMidnightObservation& o) { o.derived.sources[1].batch.published_at += 1; },
       "Invalid(\"derived source metadata\")"},
      {"derived whole price substituted",
       [](SignedMidnightObservation& o) { o.derived.sources[0].batch.candles[0].close_price += 1; },
       "Invalid(\"derived value substitution\")"},
      {"derived batch forged",
       [](SignedMidnightObservation& o) { o.derived.sources[1].signatures[0].signature[9] ^= 1; }, "Market(Signature)"},
  };
  for (const Case& c : cases) {
    // Each row edits its own copy, so faults do not add up from one row to the next.
    SignedMidnightObservation o = obs;
    c.edit(o);
    EXPECT_EQ(check(o), c.want) << c.name;
  }
}

TEST_F(MidnightFeedEvidence, UnpairedSlotsAndRoundedFractions) {
  // Source 1 and its batch report the next midnight under the same sequence, signed: each
  // agrees with itself, the two sources do not.
  SignedMidnightObservation o = obs;
  // Every time that must match the slot moves by the same day, in the source, both operands and
  // the derived batch. If one stayed behind, source 1 would be refused for disagreeing with itself
  // before the two sources are compared.
  o.sources[1].source.slot_close_at += kDaySecs;
  o.sources[1].source.published_at += kDaySecs;
  o.sources[1].source.base.observed_at += kDaySecs;
  o.sources[1].source.quote.observed_at += kDaySecs;
  o.derived.sources[1].batch.candles[0].close_at += kDaySecs;
  o.derived.sources[1].batch.published_at += kDaySecs;
  // The edits change signed content, so source 1 and its batch have to be signed again before the
  // pairing check can be the one that refuses.
  testing::sign_evidence(o, 1, testing::own_signer());
  // Acceptance moves to the later publication time, otherwise the source could be refused as
  // published in the future.
  now = o.sources[1].source.published_at;
  EXPECT_EQ(check(o), "Invalid(\"unpaired UTC slot\")");

  // A token of 7 micro-dollars gives a ratio with 18 fractional digits; 9 of them are refused.
  now = f.binding_at + 1;
  testing::DayPrices p = testing::rising_prices(1);
  p.quote = {ExactUsdPrice{7, 0}, ExactUsdPrice{7, 0}};
  o = testing::evidence(f, 1, p, f.close_of(1) + 60);
  ASSERT_EQ(check(o), "ok");
  auto& candle = o.derived.sources[1].batch.candles[0];
  // The lower nine digits must hold something, or cutting them off would change nothing and the
  // refusal below would prove nothing.
  ASSERT_NE(candle.fractional_price % 1'000'000'000, 0u);
  candle.fractional_price -= candle.fractional_price % 1'000'000'000;
  // The batch is not signed again after the cut. The answer is still the substitution and not a
  // signature error, so the derived value is compared before the batch signature is verified.
  EXPECT_EQ(check(o), "Invalid(\"derived value substitution\")");
}

}  // namespace midnight_ratio_cases
}  // namespace
}  // namespace tesmir::native_strategy

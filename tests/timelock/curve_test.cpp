/*
 * Pins the release curves from their weight formulas up to dated unlock schedules, with exact
 * integers and exact refusal texts. A curve's label heads its refusals and is carried by its
 * tranches, so a change of label shows in several tests. Weights are judged for legality, then
 * normalised into shares of CURVE_POOL with the rounding remainder put on one period, and the
 * shares become tranches with a time, a year and two amounts. Periods count from 1 in weights,
 * texts and tranche indexes, while the shares and the remainder's index count from 0.
 */
#include "timelock/curve.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>

#include "timelock/schedule.hpp"

namespace tesmir::timelock {
namespace {

// The u128 seed sets the type the sum runs in; a plain 0 would add up in int and cut the shares
// down.
u128 sum(const std::vector<u128>& v) { return std::accumulate(v.begin(), v.end(), u128{0}); }

// A Linear slope is stored as an unsigned size, and its printed sign comes from the Slope value.
// An Explicit curve is labelled by its name, so the contents of its table play no part here.
TEST(ReleaseCurveLabel, EveryFamily) {
  EXPECT_EQ(label(curve::Harmonic{}), "HARMONIC");
  EXPECT_EQ(label(curve::Bell{2, 3, 6, 3}), "BELL(rise=2,fall=3,shift=6,onset=3)");
  EXPECT_EQ(label(curve::Bathtub{50, 2, 3, 1}), "BATHTUB(trough_at=50,head=2,tail=3,floor=1)");
  EXPECT_EQ(label(curve::Linear{10, 1, 2, Slope::Falling}), "LINEAR(base=10,slope=-1/2)");
  EXPECT_EQ(label(curve::Linear{10, 1, 2, Slope::Rising}), "LINEAR(base=10,slope=+1/2)");
  EXPECT_EQ(label(curve::Geometric{9, 10}), "GEOMETRIC(ratio=9/10)");
  static const std::array<u128, 100> table{};
  EXPECT_EQ(label(curve::Explicit{"t1", &table}), "EXPLICIT(t1)");
}

// The expected values follow 10^12 * k^rise / (k + shift)^fall, floored. Period 4 gives 16 / 10^3,
// so 16,000,000,000. Periods 1 to 3 lie within the onset and all take period 1's weight, 1 / 7^3,
// which is 2,915,451,895.
TEST(ReleaseCurveWeight, BellHeadAndPeriodBounds) {
  const ReleaseCurve bell = curve::Bell{2, 3, 6, 3};
  for (std::uint32_t k = 1; k <= 3; ++k) EXPECT_EQ(release_curve_weight(bell, k, 100).value(), u128{2'915'451'895});
  EXPECT_EQ(release_curve_weight(bell, 4, 100).value(), u128{16'000'000'000});
  EXPECT_EQ(release_curve_weight(bell, 0, 100).error(), "BELL(rise=2,fall=3,shift=6,onset=3): period 0 outside 1..=100");
  EXPECT_EQ(release_curve_weight(bell, 101, 100).error(),
            "BELL(rise=2,fall=3,shift=6,onset=3): period 101 outside 1..=100");
  // Harmonic is refused here even for a period in range, yet it can be split into shares: code
  // that walks weights period by period must handle this error.
  EXPECT_EQ(release_curve_weight(curve::Harmonic{}, 1, 100).error(), "HARMONIC: HARMONIC has no weight form");
  // Geometric floors at every step: 10^12 * (1/3) floored, then again.
  EXPECT_EQ(release_curve_weight(curve::Geometric{1, 3}, 3, 10).value(), u128{111'111'111'111});
  // A weight of exactly zero is still a value: 1 - 1 * (2 - 1) = 0. One period later the line
  // would be at -1, which u128 cannot hold, so that is an error.
  EXPECT_EQ(release_curve_weight(curve::Linear{1, 1, 1, Slope::Falling}, 2, 5).value(), u128{0});
  EXPECT_EQ(release_curve_weight(curve::Linear{1, 1, 1, Slope::Falling}, 3, 5).error(),
            "LINEAR(base=1,slope=-1/1): linear falls below zero at period 3");
}

TEST(ReleaseCurveEvaluate, RefusalTexts) {
  // The tables are static because an Explicit curve is given the address of its table, which has
  // to outlive it.
  static const std::array<u128, 100> plateau = [] {
    std::array<u128, 100> t{};
    // The integer division keeps indexes 20 to 29 at 10, then steps down by one every ten periods
    // to 3 at the end. The peak is thus a tie from index 9 to 29, which has to count as legal.
    for (std::size_t i = 0; i < 100; ++i) t[i] = i < 10 ? i + 1 : (i < 20 ? 10 : 10 - (i - 20) / 10);  // first peak at index 9
    return t;
  }();
  // Period 4 drops to 1 after period 3's weight of 3, while the table is still climbing. It starts
  // as a copy of `plateau`, so it must come after it.
  static const std::array<u128, 100> dip = [] {
    std::array<u128, 100> t = plateau;
    t[3] = 1;
    return t;
  }();
  struct Case {
    ReleaseCurve c;
    std::uint32_t n;
    const char* refusal;  // nullptr: legal
  };
  // Many rows sit right at a limit. Linear{11, 10, 9} falling loses 10 * 9 / 9 = 10 over ten
  // periods and ends at 1, which is legal; with base 10 it would end at 0. Geometric{1, 1000} goes
  // 10^12, 10^9, 10^6, 1000, 1 and is zero from period 6 on.
  const Case cases[] = {
      {curve::Harmonic{}, 37, nullptr},
      {curve::Bell{2, 3, 6, 3}, 100, nullptr},
      {curve::Bell{2, 3, 6, 3}, 200, nullptr},
      {curve::Bell{3, 3, 6, 3}, 100, "BELL(rise=3,fall=3,shift=6,onset=3): rise (3) must be < fall (3) or the tail never decays"},
      {curve::Bell{2, 3, 0, 3}, 100, "BELL(rise=2,fall=3,shift=0,onset=3): shift must be >= 1"},
      {curve::Bell{2, 9, 6, 3}, 100, "BELL(rise=2,fall=9,shift=6,onset=3): fall must be <= 8 and shift <= 100 (u128 headroom)"},
      {curve::Bell{2, 3, 101, 3}, 100, "BELL(rise=2,fall=3,shift=101,onset=3): fall must be <= 8 and shift <= 100 (u128 headroom)"},
      {curve::Bell{2, 3, 6, 100}, 100,
       "BELL(rise=2,fall=3,shift=6,onset=100): onset (100) must be < periods (100); a schedule that is all head has no body"},
      // Period 351 of this bell weighs less than period 1's suppressed head; period 321 does not.
      {curve::Bell{2, 3, 6, 350}, 400,
       "BELL(rise=2,fall=3,shift=6,onset=350): onset reaches past the peak — period 351 (2707756360) falls below the "
       "suppressed head (2915451895)"},
      {curve::Bell{2, 3, 6, 319}, 400, nullptr},
      {curve::Bell{0, 3, 6, 0}, 100, nullptr},  // onset 0 skips the peak check
      {curve::Bathtub{0, 1, 1, 1}, 10, "BATHTUB(trough_at=0,head=1,tail=1,floor=1): trough_at must be within 1..=10"},
      {curve::Bathtub{5, 1, 1, 0}, 10,
       "BATHTUB(trough_at=5,head=1,tail=1,floor=0): floor_weight must be >= 1 — a zero-weight trough is a period nobody can claim"},
      {curve::Bathtub{5, 0, 0, 1}, 10,
       "BATHTUB(trough_at=5,head=0,tail=0,floor=1): head and tail are both zero — this is a flat line, not a bathtub"},
      {curve::Bathtub{5, ~u128{0} / 2, 1, 1}, 10,
       "BATHTUB(trough_at=5,head=170141183460469231731687303715884105727,tail=1,floor=1): head/tail too large — the arm "
       "term overflows u128 at period 10"},
      {curve::Linear{10, 1, 0, Slope::Rising}, 10, "LINEAR(base=10,slope=+1/0): slope_den must be >= 1"},
      {curve::Linear{0, 1, 1, Slope::Rising}, 10, "LINEAR(base=0,slope=+1/1): base must be >= 1"},
      {curve::Linear{10, ~u128{0}, 1, Slope::Rising}, 10,
       "LINEAR(base=10,slope=+340282366920938463463374607431768211455/1): slope_num × (periods−1) overflows u128"},
      {curve::Linear{11, 10, 9, Slope::Falling}, 10, nullptr},
      {curve::Linear{~u128{0}, 1, 1, Slope::Rising}, 10,
       "LINEAR(base=340282366920938463463374607431768211455,slope=+1/1): rises past u128 by period 10"},
      {curve::Geometric{0, 0}, 10, "GEOMETRIC(ratio=0/0): ratio_den must be >= 1"},
      {curve::Geometric{3, 3}, 10, "GEOMETRIC(ratio=3/3): ratio of 1 is a flat line — use LINEAR with slope 0"},
      {curve::Geometric{4, 3}, 10,
       "GEOMETRIC(ratio=4/3): ratio_num (4) must be < ratio_den (3); GEOMETRIC decays, and a ratio above 1 grows without "
       "bound over a century"},
      {curve::Geometric{0, 3}, 10, "GEOMETRIC(ratio=0/3): ratio_num must be >= 1 — a ratio of 0 zeroes every period after the first"},
      {curve::Geometric{1, 1000}, 10, "GEOMETRIC(ratio=1/1000): decays to zero weight by period 10 — the tail is unclaimable"},
      {curve::Explicit{"p", &plateau}, 100, nullptr},
      {curve::Explicit{"p", &plateau}, 99, "EXPLICIT(p): table has 100 weights but the schedule declares 99 periods"},
      {curve::Explicit{"d", &dip}, 100, "EXPLICIT(d): weight 4 falls below weight 3 before the peak at 10"},
  };
  for (const auto& c : cases) {
    // An empty result means legal and a held string is the reason for refusal. The "<legal>"
    // fallback lets a curve accepted by mistake fail with a readable text instead of reading an
    // empty optional.
    auto r = evaluate_release_curve(c.c, c.n);
    if (c.refusal == nullptr) EXPECT_FALSE(r) << label(c.c) << " " << *r;
    else EXPECT_EQ(r.value_or("<legal>"), c.refusal);
  }
  // The falling line that reaches zero is refused with its drop.
  EXPECT_EQ(evaluate_release_curve(curve::Linear{10, 10, 9, Slope::Falling}, 10).value_or(""),
            "LINEAR(base=10,slope=-10/9): falls to zero or below by period 10 (base 10, total drop 10); every period "
            "must carry weight");
}

TEST(CurveWeights, HarmonicOverOneHundred) {
  auto w = curve_weights(curve::Harmonic{}, 100);
  ASSERT_EQ(w.shares.size(), 100u);
  // The floored shares fall 125 short of the pool, and the first period takes that:
  // 192,775,635,973,945 + 125 is the share below. A hundredth of the same base, floored, is the
  // last share.
  EXPECT_EQ(w.remainder, u128{125});
  EXPECT_EQ(w.remainder_index, 0u);
  EXPECT_EQ(w.shares[0], u128{192'775'635'974'070});
  EXPECT_EQ(w.shares[99], u128{1'927'756'359'739});
  EXPECT_EQ(sum(w.shares), CURVE_POOL);
  // Being legal does not promise a split: the evaluator accepts Harmonic over 37 periods, but its
  // fixed normaliser fits 100 alone.
  auto bad = try_curve_weights(curve::Harmonic{}, 99);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "HARMONIC is normalised by H100_SCALED, the scaled HUNDREDTH harmonic number. It has no meaning over 99 "
            "periods and would mint a schedule that does not sum to the pool.");
}

TEST(CurveWeights, GenesisBellOverBothCounts) {
  // Each floored share loses less than one unit, so the remainder stays below the number of
  // periods.
  for (auto [n, remainder] : {std::pair{100u, 50}, std::pair{200u, 104}}) {
    auto w = curve_weights(TREASURY_CURVE, n);
    ASSERT_EQ(w.shares.size(), n);
    EXPECT_EQ(sum(w.shares), CURVE_POOL);
    EXPECT_EQ(w.remainder, u128(remainder));
    // The remainder goes to the peak. k^2 / (k + 6)^3 is largest where 2(k + 6) = 3k, at k = 12,
    // which is index 11 whatever the number of periods.
    EXPECT_EQ(w.remainder_index, 11u);
    EXPECT_EQ(std::max_element(w.shares.begin(), w.shares.end()) - w.shares.begin(), 11);
    EXPECT_EQ(w.shares[0], w.shares[1]);
    EXPECT_EQ(w.shares[1], w.shares[2]);
    EXPECT_LT(w.shares[2], w.shares[3]);
  }
}

TEST(CurveWeights, RefusalsOfLegalCurvesAreValuesNotCrashes) {
  // Legal, but every weight floors to zero: no split exists.
  const ReleaseCurve zero = curve::Bell{0, 8, 100, 0};
  // Even the largest weight, 10^12 / 101^8, is far below one. Dividing by the sum of the weights
  // would be a division by zero, so the split has to refuse.
  ASSERT_FALSE(evaluate_release_curve(zero, 100));
  auto r = try_curve_weights(zero, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "BELL(rise=0,fall=8,shift=100,onset=0): every period's weight floors to zero, so the pool cannot "
                       "be split over 100 periods");
  auto illegal = try_curve_weights(curve::Bell{3, 3, 6, 3}, 100);
  ASSERT_FALSE(illegal);
  EXPECT_TRUE(illegal.error().starts_with("release curve rejected: BELL(rise=3,fall=3,shift=6,onset=3): rise (3)"));
}

TEST(ReleaseSchedules, TranchesOfBothPools) {
  const std::int64_t epoch = 1'789'040'036;
  auto treasury = treasury_release_schedule(epoch);
  auto nodes = node_rewards_release_schedule(epoch);
  ASSERT_EQ(treasury.size(), 100u);
  ASSERT_EQ(nodes.size(), 200u);
  for (const auto* s : {&treasury, &nodes}) {
    u128 total = 0;
    for (std::size_t i = 0; i < s->size(); ++i) {
      const auto& t = (*s)[i];
      EXPECT_EQ(t.index, i + 1);
      // The first tranche unlocks at the epoch itself, and the step is 365.2425 days in seconds,
      // not a calendar year.
      EXPECT_EQ(t.unlock_at, epoch + static_cast<std::int64_t>(i) * 31'556'952);
      EXPECT_EQ(t.year, static_cast<std::uint32_t>(utc_year_of(t.unlock_at)));
      EXPECT_EQ(t.label, "BELL(rise=2,fall=3,shift=6,onset=3)");
      EXPECT_EQ(u128{t.amount_qv}, t.amount_velkins / 1'000'000);
      total += t.amount_velkins;
    }
    EXPECT_EQ(total, CURVE_POOL);
    EXPECT_EQ((*s)[0].year, 2026u);
    EXPECT_EQ((*s)[0].amount_velkins, (*s)[2].amount_velkins);
  }
  EXPECT_EQ(treasury[99].year, 2125u);
}

TEST(ReleaseSchedules, YearFollowsEachUnlockNotTheFirstYearPlusK) {
  EXPECT_EQ(utc_year_of(0), 1970);
  // One second before 1970 must round down to 1969; division that truncates toward zero would give
  // 1970.
  EXPECT_EQ(utc_year_of(-1), 1969);
  EXPECT_EQ(utc_year_of(951'782'400), 2000);  // 2000-02-29
  EXPECT_EQ(utc_year_of(4'102'444'799), 2099);
  EXPECT_EQ(utc_year_of(4'102'444'800), 2100);
  // An epoch a few hours before New Year 2027: every step of 365.2425 days lands ~5.8 hours
  // later in the day, so after enough steps two tranches fall in one calendar year.
  const std::int64_t epoch = 1'798'761'600 - 3600;  // 2026-12-31 23:00:00
  auto s = treasury_release_schedule(epoch);
  bool repeated = false;
  // The second tranche lands on 2028-01-01 at 04:49:12, skipping 2027, and the third on 2028-12-31
  // at 10:38:24, so both carry 2028.
  for (std::size_t i = 1; i < s.size(); ++i) repeated |= s[i].year == s[i - 1].year;
  EXPECT_EQ(s[0].year, 2026u);
  EXPECT_TRUE(repeated);
}

TEST(ReleaseSchedules, AmountInQvDropsTheFraction) {
  // Built by hand, with shares that do not add up to the pool, to put one amount just under a
  // whole unit: 1,999,999 / 1,000,000 gives 1, not 2.
  CurveWeights w{curve::Harmonic{}, CURVE_POOL, 0, 0, {1'999'999, 2'000'000}};
  auto s = release_tranche_schedule(w, 0);
  EXPECT_EQ(s[0].amount_qv, 1u);
  EXPECT_EQ(s[1].amount_qv, 2u);
  EXPECT_EQ(s[0].label, "HARMONIC");
}

}  // namespace
}  // namespace tesmir::timelock

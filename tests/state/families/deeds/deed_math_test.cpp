// The deed's numbers: the reference value, the mark with its drawdown and ratchet tier, the
// price bound and basis-point helpers, the RSI admission, cross-checked against exact Python
// integers near the 128- and 256-bit edges; the shell's states and the corpus window.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "core/u256.hpp"
#include "state/families/deeds/deed_math.hpp"
#include "state/deed_fixtures.hpp"

namespace tesmir::state {
namespace {
namespace deed_math_cases {

using namespace records;
using namespace state::deeds;

// Puts value and refusal into one string, so a table can expect either. The "ERR:" mark is also
// the one the reference script's lines use.
std::string outcome(const Result<u128>& r) { return r ? to_decimal(*r) : "ERR:" + r.error().message(); }

// With no decimals on either side a value is simply quantity times price, which keeps the expected
// numbers below readable.
DeedStateM4 fresh_deed() {
  DeedStateM4 d;
  const FundingIntent f = deedtest::valid_intent();
  d.mandate = f.mandate;
  d.terms = f.terms;
  d.terms.denom_decimals = 0;
  d.terms.asset_decimals = 0;
  d.shell = ShellState::Unevaluated;
  return d;
}

TEST(M4RecordsArithmetic, TableOfEdges) {
  EXPECT_EQ(outcome(reference_value(0, 5, 0, 0, 0)), "0");
  for (i128 price : {i128{0}, i128{-1}})
    EXPECT_EQ(outcome(reference_value(1, price, 0, 0, 0)),
              "ERR:native reference M4: a price must be positive (the strategy's price domain)");
  // With a third argument of 2 the product 1 is divided by 100 and rounds down to 0. With 200 the
  // power of ten itself no longer fits 256 bits, so the call is refused rather than answered with
  // 0.
  EXPECT_EQ(outcome(reference_value(1, 1, 0, 0, 0)), "1");
  EXPECT_EQ(outcome(reference_value(1, 1, 2, 0, 0)), "0");
  EXPECT_EQ(outcome(reference_value(1, 1, 200, 0, 0)), "ERR:native reference M4: the reference value leaves the u128 domain");

  // A first mark: cash only.
  DeedStateM4 d = fresh_deed();
  d.reference_cash = 100;
  // The peak starts at zero and rises to the first total, 100, so the drawdown is 0. Slot and
  // price are recorded although nothing is held at that price.
  ASSERT_TRUE(mark_reference_value(d, 4, 7, 0));
  EXPECT_EQ(d.reference_value, u128{100});
  EXPECT_EQ(d.reference_peak_value, u128{100});
  EXPECT_EQ(d.reference_drawdown_bps, 0u);
  EXPECT_EQ(d.ratchet_tier, 0);
  EXPECT_EQ(d.reference_value_slot, 4u);
  EXPECT_EQ(d.reference_valuation_price, i128{7});

  // Peak 1,000: totals 900, 999 and 1 (the holdable valued at price 1).
  d = fresh_deed();
  d.mandate.ratchet = {{500, 9000}, {1000, 8000}, {2000, 5000}};
  d.reference_peak_value = 1000;
  struct Mark {
    u128 total;
    std::uint32_t drawdown;
    std::uint8_t tier;
  };
  // The deed is carried from one mark to the next. 900 of 1,000 is a drawdown of 1,000 bps, which
  // reaches the second row exactly and gives tier 2. Recovering to 999 or 1,000 does not lower it;
  // a total of 1 loses 9,990 bps and passes the third row.
  for (const Mark& m : {Mark{900, 1000, 2}, Mark{999, 10, 2}, Mark{1000, 0, 2}, Mark{1, 9990, 3}}) {
    d.reference_cash = 0;
    d.reference_qty = m.total;
    ASSERT_TRUE(mark_reference_value(d, 9, 1, 0));
    EXPECT_EQ(d.reference_drawdown_bps, m.drawdown) << to_decimal(m.total);
    EXPECT_EQ(d.ratchet_tier, m.tier) << "the tier only rises, total " << to_decimal(m.total);
    EXPECT_EQ(d.reference_peak_value, u128{1000});
  }
  d = fresh_deed();
  // Total and peak are both zero, so there is nothing to measure a drawdown against.
  auto zero = mark_reference_value(d, 1, 1, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "native reference M4: the reference peak is zero: outside the drawdown domain");
  // Held and receivable quantities are added before any price is applied, and that sum overflows
  // here.
  d.reference_qty = ~u128{0};
  d.reference_receivable_qty = 1;
  EXPECT_EQ(mark_reference_value(d, 1, 1, 0).error().message(), "native reference M4: the reference position overflows");

  // The share is rounded up, so 1 in 1,000,000, a hundredth of a basis point, counts as 1. A zero
  // base, or a result too large for 32 bits, gives the largest 32-bit value instead of failing.
  EXPECT_EQ(moved_bps(1, 1'000'000), 1u);
  EXPECT_EQ(moved_bps(12345, 0), 4'294'967'295u);
  EXPECT_EQ(moved_bps(u128{1} << 127, 1), 4'294'967'295u);
  EXPECT_EQ(moved_bps(3, 30'000), 1u);
  EXPECT_EQ(moved_bps(3, 30'001), 1u);  // rounded up
  ExecutionTerms t = fresh_deed().terms;
  // A spread of 10,000 bps is the whole amount, so the bound falls to 0 in either direction.
  t.max_spread_bps = 10'000;
  EXPECT_EQ(outcome(price_bound(true, 1'000'000, 5, 0, t)), "0");
  EXPECT_EQ(outcome(price_bound(false, 1'000'000, 5, 0, t)), "0");
  EXPECT_EQ(outcome(price_bound(true, 1, 0, 0, t)), "ERR:native reference M4: a price must be positive");

  // Allowances.
  d = fresh_deed();
  d.corpus.investable = 1'000'000;
  d.mandate.investable_bps = 5'000;
  d.mandate.reentry_allowance_bps = 5'000;
  d.mandate.ratchet = {{500, 8'000}};
  // Half of 1,000,000 may be invested, and half of that again while re-entering. Tier 1 scales the
  // 500,000 by its row's 8,000 bps to 400,000.
  EXPECT_EQ(buy_allowance(d, ShellState::Operating), u128{500'000});
  EXPECT_EQ(buy_allowance(d, ShellState::ReEntering), u128{250'000});
  d.ratchet_tier = 1;
  EXPECT_EQ(buy_allowance(d, ShellState::Operating), u128{400'000});
  d.ratchet_tier = 2;
  EXPECT_EQ(buy_allowance(d, ShellState::Operating), u128{0}) << "a tier beyond the rows";
  // A close allowance of 0 falls back to the fill ceiling: 2,500 bps of 1,000,000. The tier is
  // still 2 here, so a ratchet that stops buying does not stop closing.
  d.terms.close_allowance_bps = 0;
  d.mandate.fill_ceiling_bps = 2'500;
  EXPECT_EQ(close_cap(d), u128{250'000});
  d.terms.close_allowance_bps = 100;
  EXPECT_EQ(close_cap(d), u128{10'000});
}

// Starts at 1,000 and adds up the changes, so fourteen changes give the fifteen values RSI-14
// needs.
std::vector<i128> window(std::initializer_list<int> changes) {
  std::vector<i128> v{1000};
  for (int c : changes) v.push_back(v.back() + c);
  return v;
}

TEST(M4RecordsArithmetic, RsiAdmission) {
  struct Case {
    std::string name;
    std::vector<i128> values;
    Direction dir;
    std::uint8_t buy_at, sell_at;
    std::string want;  // "rsi:admitted" or the refusal
  };
  auto rising = window({1, 2, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  auto flat = std::vector<i128>(15, 7);
  auto falling = window({-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1});
  // Gains of 30 against losses of 70 make 30 in 100, or 3,000 bps. In `g1` it is 1 in 3, rounded
  // down to 3,333.
  auto g30 = window({10, 10, 10, -10, -10, -10, -10, -10, -10, -10, 0, 0, 0, 0});
  auto g1 = window({1, -2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  std::vector<i128> edge(15, 1);
  // This bit pattern is the lowest signed 128-bit value, so the step from it up to 1 is too large
  // to represent.
  edge[0] = static_cast<i128>(u128{1} << 127);
  // Thresholds are whole percents and inclusive: at 3,000 bps a buy passes at 30 but not 29, a
  // sell at 30 but not 31. A window without losses reads 10,000; it admits the sell and not the
  // buy even with both thresholds at 255.
  const Case cases[] = {
      {"fourteen values", std::vector<i128>(14, 1), Direction::Buy, 30, 70,
       "native reference v2: RSI-14 needs exactly fifteen values"},
      {"rising, sell", rising, Direction::Sell, 0, 255, "10000:1"},
      {"rising, buy", rising, Direction::Buy, 255, 255, "10000:0"},
      {"flat, sell", flat, Direction::Sell, 0, 90, "10000:1"},
      {"flat, buy", flat, Direction::Buy, 90, 90, "10000:0"},
      {"falling, buy at 0", falling, Direction::Buy, 0, 90, "0:1"},
      {"falling, sell at 0", falling, Direction::Sell, 0, 0, "0:1"},
      {"falling, sell at 1", falling, Direction::Sell, 0, 1, "0:0"},
      {"30/70, buy at 30", g30, Direction::Buy, 30, 90, "3000:1"},
      {"30/70, buy at 29", g30, Direction::Buy, 29, 90, "3000:0"},
      {"30/70, sell at 30", g30, Direction::Sell, 10, 30, "3000:1"},
      {"30/70, sell at 31", g30, Direction::Sell, 10, 31, "3000:0"},
      {"1/2", g1, Direction::Sell, 10, 90, "3333:0"},
      {"change from the lowest value", edge, Direction::Buy, 30, 70, "native reference v2: RSI change overflows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rsi14_signal(c.values, c.dir, c.buy_at, c.sell_at);
    const std::string got =
        r ? std::to_string(r->rsi_bps) + ":" + (r->admitted ? "1" : "0") : r.error().message();
    EXPECT_EQ(got, c.want);
  }
}

std::vector<std::string> split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

u128 U(const std::string& s) { return parse_u128(s).value(); }
i128 I(const std::string& s) {
  if (!s.starts_with('-')) return static_cast<i128>(U(s));
  return static_cast<i128>(u128{0} - U(s.substr(1)));  // two's complement, i128::MIN included
}
std::uint8_t B(const std::string& s) { return static_cast<std::uint8_t>(std::stoul(s)); }
// The script writes underscores for spaces in a refusal, since a line is split at blanks and the
// expected result must stay one word.
std::string expected_text(std::string s) {
  if (!s.starts_with("ERR:")) return s;
  for (char& c : s)
    if (c == '_') c = ' ';
  return s;
}

TEST(M4RecordsArithmetic, AgreesWithExactIntegersNearTheEdges) {
  const std::string script = std::string(TESMIR_SOURCE_DIR) + "/tests/state/deed_arithmetic_reference.py";
  FILE* p = popen(("python3 " + script).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string all;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) all.append(buf, n);
  // A script that breaks off halfway fails here, even if the lines it did print were right.
  ASSERT_EQ(pclose(p), 0);
  std::istringstream lines(all);
  std::size_t checked = 0;
  for (std::string line; std::getline(lines, line);) {
    auto w = split(line);
    ASSERT_GE(w.size(), 3u);
    // A line is the kind of case, its arguments, "=" and the expected result.
    ASSERT_EQ(w[w.size() - 2], "=");
    const std::string want = expected_text(w.back());
    std::string got;
    if (w[0] == "rv") {
      got = outcome(reference_value(U(w[1]), I(w[2]), B(w[3]), B(w[4]), B(w[5])));
    } else if (w[0] == "pb") {
      ExecutionTerms t;
      t.denom_decimals = B(w[5]);
      t.asset_decimals = B(w[6]);
      t.max_spread_bps = static_cast<std::uint32_t>(std::stoul(w[7]));
      got = outcome(price_bound(w[1] == "1", U(w[2]), I(w[3]), B(w[4]), t));
    } else if (w[0] == "mv") {
      got = std::to_string(moved_bps(U(w[1]), U(w[2])));
    } else if (w[0] == "bs") {
      got = to_decimal(bps_share(static_cast<std::uint32_t>(std::stoul(w[1])), U(w[2])));
    } else if (w[0] == "rsi") {
      std::vector<i128> values;
      for (std::size_t i = 1; i <= 15; ++i) values.push_back(I(w[i]));
      auto r = rsi14_signal(values, w[16] == "1" ? Direction::Sell : Direction::Buy, B(w[17]), B(w[18]));
      got = r ? std::to_string(r->rsi_bps) + ":" + (r->admitted ? "1" : "0") : "ERR:" + r.error().message();
    } else {
      // An unknown kind fails the test, so a case added to the script cannot go unchecked.
      FAIL() << "unknown case " << line;
    }
    EXPECT_EQ(got, want) << line;
    ++checked;
  }
  // Without this, a script that printed nothing would pass.
  EXPECT_GT(checked, 0u);
}

TEST(M4RecordsArithmetic, WideIntegerOperations) {
  const U256 max = U256::max();
  EXPECT_FALSE(checked_mul(max, U256(2)));
  EXPECT_EQ(checked_mul(max, U256(1)), max);
  // (2^128 - 1)^2 = 2^256 - 2^129 + 1.
  EXPECT_EQ(U256::mul_u128(~u128{0}, ~u128{0}), sub_with_borrow(max, U256::mul_u128(~u128{0}, 2)).first);
  // 2^256 is about 1.16 x 10^77, so 10^77 is the last power of ten that fits.
  EXPECT_EQ(U256::pow10(77).has_value(), true);
  EXPECT_FALSE(U256::pow10(78));
  auto [q, r] = *divmod(max, U256::from_u128(~u128{0}));
  // (2^256 - 1) / (2^128 - 1) = 2^128 + 1, remainder 0.
  EXPECT_EQ(q, *checked_add(U256::from_u128(~u128{0}), U256(2)));
  EXPECT_TRUE(r.is_zero());
  // Division by zero gives an empty result.
  EXPECT_FALSE(divmod(max, U256()));
}

}  // namespace deed_math_cases
}  // namespace
}  // namespace tesmir::state

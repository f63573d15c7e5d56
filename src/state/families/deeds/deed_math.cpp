/*
 * Exact integer arithmetic and shell transitions for a deed, worked out purely from the arguments
 * with no store access. Valuation, price bounds and allowances form their products in 256 bits and
 * round down; a result too wide for u128 is either refused or saturated, depending on the
 * function. The shell moves through two entry points, one driven by elapsed slots and one by
 * whether a slot was valid, and both share `state_since_slot` and the observing counter. Settling
 * the corpus window fixes the investable amount that the allowances scale and restarts the
 * reference cash and peak that later valuations measure drawdown against.
 */
#include "state/families/deeds/deed_math.hpp"

#include <algorithm>
#include <limits>

#include "core/u256.hpp"
#include "state/families/deeds/funding_rules.hpp"

namespace tesmir::state::deeds {
namespace {

using records::DeedStateM4;
using records::ShellState;

constexpr u128 kU128Max = ~u128{0};
const U256 kBpsWhole(10'000);

U256 big(u128 v) { return U256::from_u128(v); }

// An overflow anywhere in a chain of products becomes nullopt and is carried through the remaining
// factors, so callers test only once, at the final quotient.
std::optional<U256> mul(std::optional<U256> a, const std::optional<U256>& b) {
  if (!a || !b) return std::nullopt;
  return checked_mul(*a, *b);
}

// floor(a / b) for a non-zero b, saturating at u128::MAX.
u128 quotient_saturating(const U256& a, const U256& b) {
  return divmod(a, b)->first.to_u128().value_or(kU128Max);
}

// Nullopt covers an overflowed operand, a zero divisor and a quotient wider than u128 alike;
// callers turn all three into one domain error.
std::optional<u128> quotient(const std::optional<U256>& a, const std::optional<U256>& b) {
  if (!a || !b || b->is_zero()) return std::nullopt;
  return divmod(*a, *b)->first.to_u128();
}

// Saturating keeps a very long wait from wrapping into a slot that has already passed.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint32_t inc_sat(std::uint32_t a) { return a == std::numeric_limits<std::uint32_t>::max() ? a : a + 1; }

// Silence is tested before the backoff, so a deed that falls silent keeps its last shelter length.
// Otherwise the first shelter lasts the minimum and each later one is multiplied and capped: with
// minimum 4, multiplier 2 and maximum 10, the lengths run 4, 8, 10, 10.
void shelter(DeedStateM4& d, std::uint64_t s) {
  const records::MandateV2& m = d.mandate;
  d.shelters = inc_sat(d.shelters);
  d.observing_count = 0;
  d.state_since_slot = s;
  if (m.silent_elected && d.shelters >= m.max_shelters_then_silent) {
    d.shell = ShellState::Silent;
    return;
  }
  if (d.shelters == 1) {
    d.cur_shelter_min = m.shelter_min_slots;
  } else {
    const std::uint64_t grown = std::uint64_t{d.cur_shelter_min} * m.backoff_mult;
    const std::uint32_t capped =
        grown > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(grown);
    d.cur_shelter_min = std::min(capped, m.max_shelter_slots);
  }
  d.shell = ShellState::Sheltered;
}

void count_valid(DeedStateM4& d, std::uint64_t s) {
  // Only consecutive slots build a run; a gap or a repeated slot restarts it at 1. With three
  // slots required, valid slots 7, 8, 10, 11, 12 count 1, 2, 1, 2, 3 and observation ends at 12.
  // The test against the maximum keeps the increment from wrapping to 0.
  if (d.observing_count == 0 || d.observing_last == std::numeric_limits<std::uint64_t>::max() ||
      d.observing_last + 1 != s) {
    d.observing_count = 1;
  } else {
    d.observing_count = inc_sat(d.observing_count);
  }
  d.observing_last = s;
  if (d.observing_count >= d.mandate.observe_min_valid_slots) {
    d.observing_count = 0;
    d.state_since_slot = s;
    d.shell = d.mandate.reentry_slots != 0 ? ShellState::ReEntering : ShellState::Operating;
  }
}

}  // namespace

// Computes qty * price * 10^denom_decimals / (10^scale * 10^asset_decimals), rounded down. For
// example, 250000000 units at 8 decimals, price 12345 at scale 2 and 6 denomination decimals give
// 308625000, that is 2.5 * 123.45 = 308.625.
Result<u128> reference_value(u128 qty, i128 price, std::uint8_t scale, std::uint8_t denom_decimals,
                             std::uint8_t asset_decimals) {
  if (price <= 0) return fail(m4_error("a price must be positive (the strategy's price domain)"));
  const std::optional<U256> n = mul(U256::mul_u128(qty, static_cast<u128>(price)), U256::pow10(denom_decimals));
  const std::optional<U256> d = mul(U256::pow10(scale), U256::pow10(asset_decimals));
  // A scale past 10^77 has no 256-bit denominator; it is refused with the value's own domain
  // text rather than read as a value of zero.
  auto v = quotient(n, d);
  if (!v) return fail(m4_error("the reference value leaves the u128 domain"));
  return *v;
}

Result<void> mark_reference_value(DeedStateM4& deed, std::uint64_t slot, i128 price, std::uint8_t scale) {
  // Each sum is tested against the remaining headroom before it is taken, because unsigned
  // addition would wrap silently.
  if (deed.reference_qty > kU128Max - deed.reference_receivable_qty)
    return fail(m4_error("the reference position overflows"));
  const u128 position = deed.reference_qty + deed.reference_receivable_qty;
  const u128 value = TESMIR_TRY(
      reference_value(position, price, scale, deed.terms.denom_decimals, deed.terms.asset_decimals));
  if (deed.reference_cash > kU128Max - deed.reference_receivable_denom)
    return fail(m4_error("the reference value leaves the u128 domain"));
  const u128 cash = deed.reference_cash + deed.reference_receivable_denom;
  if (cash > kU128Max - value) return fail(m4_error("the reference value leaves the u128 domain"));
  const u128 total = cash + value;
  // The peak must be raised before the drawdown is taken: peak - total then cannot underflow, and
  // the result stays within 0 to 10000 bps.
  deed.reference_peak_value = std::max(deed.reference_peak_value, total);
  const u128 peak = deed.reference_peak_value;
  if (peak == 0) return fail(m4_error("the reference peak is zero: outside the drawdown domain"));
  const u128 dd = quotient_saturating(U256::mul_u128(peak - total, 10'000), big(peak));
  if (dd > std::numeric_limits<std::uint32_t>::max()) return fail(m4_error("drawdown outside the bps domain"));
  const auto drawdown = static_cast<std::uint32_t>(dd);
  // The tier is the number of leading ratchet rows whose threshold is reached, stopping at the
  // first that is not. With rows at 500, 1000 and 2000, a peak of 1000 and a total of 880, the
  // drawdown is 1200 bps and the tier is 2.
  std::size_t tier = 0;
  while (tier < deed.mandate.ratchet.size() && deed.mandate.ratchet[tier].drawdown_bps <= drawdown) ++tier;
  if (tier > 255) return fail(records::m4_state_error("", "ratchet length"));
  // The tier never falls here, even when the value recovers; only the recorded drawdown does.
  deed.ratchet_tier = std::max(deed.ratchet_tier, static_cast<std::uint8_t>(tier));
  deed.reference_value = total;
  deed.reference_drawdown_bps = drawdown;
  deed.reference_value_slot = slot;
  deed.reference_valuation_price = price;
  return {};
}

// The least amount to be received for `amount` given up, after the permitted spread: denomination
// units for a sell, asset units for a buy. Selling 3 at price 20000, scale 2, with zero decimals
// on both sides and a 100 bps spread gives 3 * 200 * 0.99 = 594.
Result<u128> price_bound(bool sell, u128 amount, i128 price, std::uint8_t scale, const records::ExecutionTerms& terms) {
  if (price <= 0) return fail(m4_error("a price must be positive"));
  // A spread of 100% or more makes the factor zero, and so the bound zero, instead of
  // underflowing.
  const std::uint32_t f = terms.max_spread_bps >= 10'000 ? 0 : 10'000 - terms.max_spread_bps;
  const U256 p = big(static_cast<u128>(price));
  std::optional<U256> num, den;
  if (sell) {
    num = mul(mul(mul(big(amount), p), U256::pow10(terms.denom_decimals)), U256(f));
    den = mul(mul(U256::pow10(scale), U256::pow10(terms.asset_decimals)), kBpsWhole);
  } else {
    num = mul(mul(mul(big(amount), U256::pow10(scale)), U256::pow10(terms.asset_decimals)), U256(f));
    den = mul(mul(p, U256::pow10(terms.denom_decimals)), kBpsWhole);
  }
  auto v = quotient(num, den);
  if (!v) return fail(m4_error("the price bound leaves the u128 domain"));
  return *v;
}

u128 bps_share(std::uint32_t bps, u128 amount) { return quotient_saturating(U256::mul_u128(amount, bps), kBpsWhole); }

// Rounds up, unlike the other ratios, so a small movement is not reported as zero: 1 of 3 gives
// 3334 bps. A zero base reports the maximum, even for a zero amount.
std::uint32_t moved_bps(u128 amount, u128 base) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (base == 0) return kMax;
  const U256 up = *checked_add(U256::mul_u128(amount, 10'000), big(base - 1));
  const u128 q = quotient_saturating(up, big(base));
  return q > kMax ? kMax : static_cast<std::uint32_t>(q);
}

// Tier 0 leaves the full share; tier n uses row n - 1, and a tier with no matching row allows
// nothing. An investable 1000000 at 8000 bps with a 5000 bps row gives 400000, and a 2500 bps
// re-entry allowance cuts that to 100000.
u128 buy_allowance(const DeedStateM4& deed, ShellState shell) {
  std::uint32_t a = 10'000;
  if (deed.ratchet_tier != 0) {
    const std::size_t row = deed.ratchet_tier - 1u;
    a = row < deed.mandate.ratchet.size() ? deed.mandate.ratchet[row].allowance_bps : 0;
  }
  // Every step rounds down in 256 bits (a u128 times three factors below 2^32 stays far
  // inside them) and only the result saturates.
  auto share = [](const U256& v, std::uint32_t bps) { return divmod(*checked_mul(v, U256(bps)), kBpsWhole)->first; };
  U256 y = share(share(big(deed.corpus.investable), deed.mandate.investable_bps), a);
  if (shell == ShellState::ReEntering) y = share(y, deed.mandate.reentry_allowance_bps);
  return y.to_u128().value_or(kU128Max);
}

u128 close_cap(const DeedStateM4& deed) {
  // A zero close allowance means the terms set none, and the mandate's fill ceiling applies.
  const std::uint32_t a =
      deed.terms.close_allowance_bps != 0 ? deed.terms.close_allowance_bps : deed.mandate.fill_ceiling_bps;
  return bps_share(a, deed.corpus.investable);
}

// Sums the fourteen changes between fifteen values without smoothing; the reported figure is gains
// / (gains + losses) in bps, rounded down. Any overflow is refused.
Result<RsiSignal> rsi14_signal(std::span<const i128> values, records::Direction direction, std::uint8_t buy_at,
                               std::uint8_t sell_at) {
  if (values.size() != 15) return fail(v2_error("RSI-14 needs exactly fifteen values"));
  u128 gains = 0, losses = 0;
  for (std::size_t i = 1; i < 15; ++i) {
    i128 change = 0;
    if (__builtin_sub_overflow(values[i], values[i - 1], &change)) return fail(v2_error("RSI change overflows"));
    if (change > 0) {
      if (__builtin_add_overflow(gains, static_cast<u128>(change), &gains)) return fail(v2_error("RSI gains overflow"));
    } else if (change < 0) {
      // The magnitude of the most negative i128 is 2^127, which u128 holds.
      const u128 magnitude = u128{0} - static_cast<u128>(change);
      if (__builtin_add_overflow(losses, magnitude, &losses)) return fail(v2_error("RSI losses overflow"));
    }
  }
  u128 total = 0;
  if (__builtin_add_overflow(gains, losses, &total)) return fail(v2_error("RSI total overflows"));
  std::uint32_t rsi = 10'000;
  // A window without losses, a completely flat one included, reads as 10000; this branch also
  // keeps the division away from a zero total.
  if (losses != 0) {
    u128 scaled = 0;
    if (__builtin_mul_overflow(gains, u128{10'000}, &scaled)) return fail(v2_error("RSI scale overflows"));
    const u128 r = scaled / total;
    if (r > std::numeric_limits<std::uint32_t>::max()) return fail(v2_error("RSI out of range"));
    rsi = static_cast<std::uint32_t>(r);
  }
  u128 g = 0;
  // Admission compares gains * 100 with total * threshold, so the rounding of the reported figure
  // cannot tip it, and equality admits. Gains 30 and losses 70 give 3000 against a buy threshold
  // of 30: 100 * 30 = 3000, admitted.
  if (__builtin_mul_overflow(gains, u128{100}, &g)) return fail(v2_error("RSI overflows"));
  bool admitted = false;
  if (direction == records::Direction::Sell) {
    if (losses == 0) {
      admitted = true;
    } else {
      u128 bar = 0;
      if (__builtin_mul_overflow(total, u128{sell_at}, &bar)) return fail(v2_error("RSI overflows"));
      admitted = g >= bar;
    }
  } else if (losses != 0) {
    u128 bar = 0;
    if (__builtin_mul_overflow(total, u128{buy_at}, &bar)) return fail(v2_error("RSI overflows"));
    admitted = bar >= g;
  }
  return RsiSignal{admitted, rsi};
}

// Makes at most one transition per call. A shelter begun at slot 100 with length 4 turns to
// observing at slot 104, with its count cleared so an older run cannot contribute.
void shell_timer_step(DeedStateM4& deed, std::uint64_t slot) {
  if (deed.shell == ShellState::ReEntering) {
    if (slot >= add_sat(deed.state_since_slot, deed.mandate.reentry_slots)) {
      deed.shell = ShellState::Operating;
      deed.state_since_slot = slot;
    }
  } else if (deed.shell == ShellState::Sheltered) {
    if (slot >= add_sat(deed.state_since_slot, deed.cur_shelter_min)) {
      deed.shell = ShellState::Observing;
      deed.state_since_slot = slot;
      deed.observing_count = 0;
    }
  }
}

// Sheltered and Silent ignore validity: the first is left only through the timer step, and neither
// function leaves the second. One invalid slot shelters a deed from any other state.
void advance_shell(DeedStateM4& deed, std::uint64_t slot, bool valid) {
  switch (deed.shell) {
    case ShellState::Operating:
    case ShellState::ReEntering:
      if (!valid) shelter(deed, slot);
      return;
    case ShellState::Observing:
      if (valid) {
        count_valid(deed, slot);
      } else {
        shelter(deed, slot);
      }
      return;
    case ShellState::Unevaluated:
      if (valid) {
        deed.shell = ShellState::Operating;
        deed.state_since_slot = slot;
      } else {
        shelter(deed, slot);
      }
      return;
    case ShellState::Sheltered:
    case ShellState::Silent:
      return;
  }
}

bool settle_corpus_window(DeedStateM4& deed, Timestamp now) {
  using records::CorpusStatus;
  records::CorpusState& c = deed.corpus;
  // The window is still open at the deadline itself and closes strictly after it. Settled statuses
  // return early, so a repeated call cannot add the excess twice; the result tells whether the
  // deed changed.
  if (c.status == CorpusStatus::Funded || c.status == CorpusStatus::PartiallyFunded ||
      c.status == CorpusStatus::Unfunded || c.deadline >= now)
    return false;
  if (c.attached == 0) {
    c.status = CorpusStatus::Unfunded;
    return true;
  }
  // Anything attached above the reference corpus becomes excess. With a reference of 100,
  // attaching 120 gives 100 investable, 20 excess and Funded; attaching 80 gives 80 investable and
  // PartiallyFunded.
  const u128 reference = deed.terms.reference_corpus;
  const u128 investable = std::min(c.attached, reference);
  const u128 over = c.attached - investable;
  c.excess = c.excess > kU128Max - over ? kU128Max : c.excess + over;
  c.investable = investable;
  c.status = c.attached < reference ? CorpusStatus::PartiallyFunded : CorpusStatus::Funded;
  // Cash and peak restart from the settled amount, and the old value is dropped because it was
  // measured on another basis.
  deed.reference_cash = investable;
  deed.reference_peak_value = investable;
  deed.reference_value.reset();
  return true;
}

}  // namespace tesmir::state::deeds

/*
 * Turns a release curve into whole shares of CURVE_POOL that sum to it exactly. try_curve_weights
 * has evaluate_release_curve judge the parameters, collects a raw weight for each period through
 * release_curve_weight, scales the weights to the pool with flooring and gives the leftover to the
 * largest share; the harmonic curve skips the raw weights and has a formula of its own. Visitors
 * choose the code for each curve kind, so a new kind does not compile until raw_weight, label and
 * evaluate_release_curve handle it. Refusals travel up as text, and curve_weights turns them into
 * an abort.
 */
#include "timelock/curve.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tesmir::timelock {

namespace {

std::string dec(u128 v) { return to_decimal(v); }
std::string dec(std::uint32_t v) { return std::to_string(v); }

// base^exp by repeated squaring; nothing on overflow. The base is squared only while bits of
// the exponent remain, so an overflow reported here is an overflow of the true power.
std::optional<u128> checked_pow(u128 base, std::uint32_t exp) {
  u128 result = 1;
  while (exp > 0) {
    // For exp 5, binary 101, the result takes base, skips base^2 and takes base^4. Exponent 0
    // leaves the result at 1.
    if (exp & 1u) {
      auto r = checked_mul(result, base);
      if (!r) return std::nullopt;
      result = *r;
    }
    exp >>= 1;
    if (exp > 0) {
      auto b = checked_mul(base, base);
      if (!b) return std::nullopt;
      base = *b;
    }
  }
  return result;
}

// Gives the reason for a failure without the curve's label, which release_curve_weight puts in
// front. The range check comes before the visit because the branches rely on k >= 1 when they
// compute k - 1.
std::expected<u128, std::string> raw_weight(const ReleaseCurve& c, std::uint32_t k, std::uint32_t n) {
  using R = std::expected<u128, std::string>;
  if (k < 1 || k > n) return std::unexpected("period " + dec(k) + " outside 1..=" + dec(n));
  struct V {
    std::uint32_t k;
    R operator()(const curve::Harmonic&) const { return std::unexpected(std::string("HARMONIC has no weight form")); }
    R operator()(const curve::Bell& b) const {
      // Past the onset x is k itself, not its distance from the onset: with onset 3, periods 1 to
      // 3 use x = 1 and period 4 uses x = 4.
      const u128 x = k > b.onset ? u128{k} : u128{1};
      auto p = checked_pow(x, b.rise);
      // Scaling comes before the division; with fall above rise the bare quotient is below 1 and
      // would floor to zero.
      std::optional<u128> num = p ? checked_mul(*p, WEIGHT_SCALE) : std::nullopt;
      if (!num) return std::unexpected(std::string("bell numerator overflows u128"));
      u128 den = 1;
      if (b.fall != 0) {
        auto d = checked_pow(x + b.shift, b.fall);
        if (!d) return std::unexpected(std::string("bell denominator overflows u128"));
        den = *d;
      }
      if (den == 0) return std::unexpected(std::string("bell denominator is zero"));
      return *num / den;
    }
    R operator()(const curve::Bathtub& b) const {
      // Both values are unsigned, so the smaller is taken from the larger. The distance fits in 32
      // bits, so d * d fits in 64. With trough_at 5, head 2 and floor_weight 1, period 3 weighs 2
      // * 4 + 1 = 9.
      const std::uint64_t d = k >= b.trough_at ? k - b.trough_at : b.trough_at - k;
      const u128 coef = k < b.trough_at ? b.head : b.tail;
      auto arm = checked_mul(coef, u128{d * d});
      auto w = arm ? checked_add(*arm, b.floor_weight) : std::nullopt;
      if (!w) return std::unexpected(std::string("bathtub arm overflows u128"));
      return *w;
    }
    R operator()(const curve::Linear& l) const {
      if (l.slope_den == 0) return std::unexpected(std::string("slope_den is zero"));
      auto travel = checked_mul(u128{k - 1}, l.slope_num);
      if (!travel) return std::unexpected(std::string("linear travel overflows u128"));
      // Dividing the whole travel, not each step, keeps rounding from piling up. Falling from base
      // 10 by 1/2, periods 1 to 5 weigh 10, 10, 9, 9, 8.
      const u128 t = *travel / l.slope_den;
      if (l.direction == Slope::Rising) {
        auto w = checked_add(l.base, t);
        if (!w) return std::unexpected(std::string("linear rise overflows u128"));
        return *w;
      }
      // Guards the unsigned subtraction below. A weight of exactly zero passes here and is refused
      // by evaluate_linear.
      if (l.base < t) return std::unexpected("linear falls below zero at period " + dec(k));
      return l.base - t;
    }
    R operator()(const curve::Geometric& g) const {
      if (g.ratio_den == 0) return std::unexpected(std::string("ratio_den is zero"));
      u128 w = WEIGHT_SCALE;
      // Period 1 keeps WEIGHT_SCALE and each later period floors once more. A closed power formula
      // could round differently and so change the shares.
      for (std::uint32_t i = 1; i < k; ++i) {
        auto p = checked_mul(w, g.ratio_num);
        if (!p) return std::unexpected(std::string("geometric step overflows u128"));
        w = *p / g.ratio_den;
      }
      return w;
    }
    R operator()(const curve::Explicit& e) const {
      // The bound of 100 is the table's size and holds whatever n is, so a larger n cannot read
      // past the array.
      if (k > 100 || e.weights == nullptr) return std::unexpected("no weight at period " + dec(k));
      return (*e.weights)[k - 1];
    }
  };
  return std::visit(V{k}, c);
}

std::optional<std::string> evaluate_bell(const ReleaseCurve& c, const curve::Bell& b, std::uint32_t n) {
  const std::string l = label(c);
  if (b.rise >= b.fall)
    return l + ": rise (" + dec(b.rise) + ") must be < fall (" + dec(b.fall) + ") or the tail never decays";
  if (b.shift == 0) return l + ": shift must be >= 1";
  // Since rise < fall was checked above, this also holds rise to 7. At period 200 the numerator is
  // then at most 200^7 * 10^12, about 1.3 * 10^28, far below the u128 limit near 3.4 * 10^38.
  if (b.fall > 8 || b.shift > 100) return l + ": fall must be <= 8 and shift <= 100 (u128 headroom)";
  if (b.onset >= n)
    return l + ": onset (" + dec(b.onset) + ") must be < periods (" + dec(n) + "); a schedule that is all head has no body";
  if (b.onset > 0) {
    auto h = release_curve_weight(c, 1, n);
    if (!h) return h.error();
    // onset < n makes onset + 1 a valid period. For rise 2, fall 3, shift 6, onset 3 it weighs 16
    // * 10^12 / 1000 = 16,000,000,000 against a head of 10^12 / 343 = 2,915,451,895, so the curve
    // passes.
    auto w = release_curve_weight(c, b.onset + 1, n);
    if (!w) return w.error();
    if (*w < *h)
      return l + ": onset reaches past the peak — period " + dec(b.onset + 1) + " (" + dec(*w) +
             ") falls below the suppressed head (" + dec(*h) + ")";
  }
  return std::nullopt;
}

std::optional<std::string> evaluate_bathtub(const std::string& l, const curve::Bathtub& b, std::uint32_t n) {
  if (b.trough_at < 1 || b.trough_at > n) return l + ": trough_at must be within 1..=" + dec(n);
  if (b.floor_weight == 0) return l + ": floor_weight must be >= 1 — a zero-weight trough is a period nobody can claim";
  if (b.head == 0 && b.tail == 0) return l + ": head and tail are both zero — this is a flat line, not a bathtub";
  // The trough check above implies n >= 1, so this cannot wrap. The larger coefficient over the
  // full span bounds both arms wherever the trough lies: for n = 100 it tests 99 steps, even if a
  // trough at 50 leaves no period more than 50 away.
  const std::uint64_t span = n - 1u;
  auto arm = checked_mul(b.head > b.tail ? b.head : b.tail, u128{span * span});
  if (!arm || !checked_add(*arm, b.floor_weight))
    return l + ": head/tail too large — the arm term overflows u128 at period " + dec(n);
  return std::nullopt;
}

std::optional<std::string> evaluate_linear(const std::string& l, const curve::Linear& li, std::uint32_t n) {
  if (li.slope_den == 0) return l + ": slope_den must be >= 1";
  if (li.base == 0) return l + ": base must be >= 1";
  auto product = checked_mul(u128{n - 1u}, li.slope_num);
  if (!product) return l + ": slope_num × (periods−1) overflows u128";
  const u128 drop = *product / li.slope_den;
  // Travel grows with the period, so testing the last one covers the rest. Base 10 with slope 1/2
  // passes for 20 periods (drop 9) and is refused for 21 (drop 10).
  if (li.direction == Slope::Falling && drop >= li.base)
    return l + ": falls to zero or below by period " + dec(n) + " (base " + dec(li.base) + ", total drop " + dec(drop) +
           "); every period must carry weight";
  if (li.direction == Slope::Rising && !checked_add(li.base, drop)) return l + ": rises past u128 by period " + dec(n);
  return std::nullopt;
}

std::optional<std::string> evaluate_geometric(const ReleaseCurve& c, const curve::Geometric& g, std::uint32_t n) {
  const std::string l = label(c);
  if (g.ratio_den == 0) return l + ": ratio_den must be >= 1";
  if (g.ratio_num == g.ratio_den) return l + ": ratio of 1 is a flat line — use LINEAR with slope 0";
  if (g.ratio_num > g.ratio_den)
    return l + ": ratio_num (" + dec(g.ratio_num) + ") must be < ratio_den (" + dec(g.ratio_den) +
           "); GEOMETRIC decays, and a ratio above 1 grows without bound over a century";
  if (g.ratio_num == 0) return l + ": ratio_num must be >= 1 — a ratio of 0 zeroes every period after the first";
  // With a ratio below 1 the weights cannot rise, so a nonzero last weight proves the others
  // nonzero. At ratio 1/2, period 40 still weighs 1 and period 41 floors to zero.
  auto last = release_curve_weight(c, n, n);
  if (!last) return last.error();
  if (*last == 0) return l + ": decays to zero weight by period " + dec(n) + " — the tail is unclaimable";
  return std::nullopt;
}

std::optional<std::string> evaluate_explicit(const std::string& l, const curve::Explicit& e, std::uint32_t n) {
  if (n != 100) return l + ": table has 100 weights but the schedule declares " + dec(n) + " periods";
  // Must come before the dereference below; a null table gets the same text as a zero first
  // weight.
  if (e.weights == nullptr) return l + ": weight at index 0 is zero; every tranche must be fundable";
  const auto& w = *e.weights;
  for (std::size_t i = 0; i < w.size(); ++i)
    if (w[i] == 0) return l + ": weight at index " + std::to_string(i) + " is zero; every tranche must be fundable";
  u128 sum = 0;
  for (u128 x : w) sum += x;  // modulo 2^128, as the rule says
  if (sum == 0) return l + ": weights sum to zero";
  std::size_t peak = 0;
  // The strict comparison keeps the first of equal maxima, and the loops below accept equal
  // neighbours. A run of 3, 3, 2 after the rise is therefore legal, while 3, 2, 3 is refused at
  // its last weight.
  for (std::size_t i = 1; i < w.size(); ++i)
    if (w[i] > w[peak]) peak = i;
  for (std::size_t j = 1; j <= peak; ++j)
    if (w[j] < w[j - 1])
      return l + ": weight " + std::to_string(j + 1) + " falls below weight " + std::to_string(j) +
             " before the peak at " + std::to_string(peak + 1);
  for (std::size_t j = peak + 1; j < w.size(); ++j)
    if (w[j] > w[j - 1])
      return l + ": weight " + std::to_string(j + 1) + " rises above weight " + std::to_string(j) +
             " after the peak at " + std::to_string(peak + 1);
  return std::nullopt;
}

}  // namespace

std::string label(const ReleaseCurve& c) {
  struct V {
    std::string operator()(const curve::Harmonic&) const { return "HARMONIC"; }
    std::string operator()(const curve::Bell& b) const {
      return "BELL(rise=" + dec(b.rise) + ",fall=" + dec(b.fall) + ",shift=" + dec(b.shift) + ",onset=" + dec(b.onset) +
             ")";
    }
    std::string operator()(const curve::Bathtub& b) const {
      return "BATHTUB(trough_at=" + dec(b.trough_at) + ",head=" + dec(b.head) + ",tail=" + dec(b.tail) +
             ",floor=" + dec(b.floor_weight) + ")";
    }
    std::string operator()(const curve::Linear& l) const {
      return "LINEAR(base=" + dec(l.base) + ",slope=" + (l.direction == Slope::Rising ? "+" : "-") + dec(l.slope_num) +
             "/" + dec(l.slope_den) + ")";
    }
    std::string operator()(const curve::Geometric& g) const {
      return "GEOMETRIC(ratio=" + dec(g.ratio_num) + "/" + dec(g.ratio_den) + ")";
    }
    // Shows the table's name and not its weights, so two tables with one name share a label.
    std::string operator()(const curve::Explicit& e) const { return "EXPLICIT(" + std::string(e.name) + ")"; }
  };
  return std::visit(V{}, c);
}

std::expected<u128, std::string> release_curve_weight(const ReleaseCurve& c, std::uint32_t k, std::uint32_t n) {
  auto w = raw_weight(c, k, n);
  if (!w) return std::unexpected(label(c) + ": " + w.error());
  return *w;
}

// Harmonic passes here for any n; its limit of 100 periods is enforced in try_curve_weights.
std::optional<std::string> evaluate_release_curve(const ReleaseCurve& c, std::uint32_t n) {
  struct V {
    const ReleaseCurve& c;
    std::uint32_t n;
    std::optional<std::string> operator()(const curve::Harmonic&) const { return std::nullopt; }
    std::optional<std::string> operator()(const curve::Bell& b) const { return evaluate_bell(c, b, n); }
    std::optional<std::string> operator()(const curve::Bathtub& b) const { return evaluate_bathtub(label(c), b, n); }
    std::optional<std::string> operator()(const curve::Linear& l) const { return evaluate_linear(label(c), l, n); }
    std::optional<std::string> operator()(const curve::Geometric& g) const { return evaluate_geometric(c, g, n); }
    std::optional<std::string> operator()(const curve::Explicit& e) const { return evaluate_explicit(label(c), e, n); }
  };
  return std::visit(V{c, n}, c);
}

std::expected<CurveWeights, std::string> try_curve_weights(const ReleaseCurve& c, std::uint32_t n) {
  if (auto refused = evaluate_release_curve(c, n)) return std::unexpected("release curve rejected: " + *refused);
  const std::string l = label(c);
  CurveWeights out{c, CURVE_POOL, 0, 0, {}};
  out.shares.reserve(n);
  if (std::holds_alternative<curve::Harmonic>(c)) {
    if (n != 100)
      return std::unexpected(
          "HARMONIC is normalised by H100_SCALED, the scaled HUNDREDTH harmonic number. It has no meaning over " + dec(n) +
          " periods and would mint a schedule that does not sum to the pool.");
    // 10^27 is the pool times the weight scale; these shares are not renormalised.
    const u128 numerator = CURVE_POOL * WEIGHT_SCALE;
    // One division per share means one floor. Period 1 gets 10^27 / H100_SCALED, about 19.3% of
    // the pool.
    for (std::uint32_t k = 1; k <= n; ++k) out.shares.push_back(numerator / (u128{k} * H100_SCALED));
  } else {
    std::vector<u128> raw;
    raw.reserve(n);
    u128 sum = 0;
    bool sum_overflowed = false;
    for (std::uint32_t k = 1; k <= n; ++k) {
      auto w = release_curve_weight(c, k, n);
      if (!w) return std::unexpected("weighted curve has weights: " + w.error());
      raw.push_back(*w);
      // The loop runs on after an overflow, so a weight error in a later period is reported ahead
      // of it.
      if (auto s = checked_add(sum, *w)) sum = *s;
      else sum_overflowed = true;
    }
    // A sum beyond u128 means some weight times the pool overflows too.
    if (sum_overflowed) return std::unexpected(std::string("pool × weight overflows u128 — curve weights are too large"));
    // Protects the division by sum. A legal Bell can get here: rise 0, fall 8, shift 100 gives
    // 10^12 / 101^8, which floors to zero in period 1 and in all that follow.
    if (sum == 0)
      return std::unexpected(l + ": every period's weight floors to zero, so the pool cannot be split over " + dec(n) +
                             " periods");
    for (u128 w : raw) {
      // Multiplying first keeps the precision, but limits a weight to about 3.4 * 10^23.
      auto p = checked_mul(w, CURVE_POOL);
      if (!p) return std::unexpected(std::string("pool × weight overflows u128 — curve weights are too large"));
      out.shares.push_back(*p / sum);
    }
  }
  u128 total = 0;
  for (u128 s : out.shares) total = saturating_add(total, s);
  // Keeps the subtraction below from wrapping. Shares divided by their own sum cannot exceed the
  // pool, but the harmonic ones rest on a rounded constant. The saturating sum cannot wrap round
  // to a small total that would pass.
  if (total > out.pool)
    return std::unexpected(l + ": floored tranches summed to " + dec(total) + ", above the pool " + dec(out.pool));
  out.remainder = out.pool - total;
  std::size_t largest = 0;
  // On a tie the earliest share wins, so the choice is the same on every run. Three equal weights
  // give 333,333,333,333,333 each, and the leftover 1 goes to index 0.
  for (std::size_t i = 1; i < out.shares.size(); ++i)
    if (out.shares[i] > out.shares[largest]) largest = i;
  out.remainder_index = largest;
  if (!out.shares.empty()) out.shares[largest] += out.remainder;
  total = 0;
  for (u128 s : out.shares) total = saturating_add(total, s);
  if (total != out.pool)
    return std::unexpected(l + ": schedule sums to " + dec(total) + ", not " + dec(out.pool));
  // A nonzero weight can still floor to a zero share, such as weight 1 in a sum above 10^15. The
  // test follows the remainder, so it sees the final amounts.
  for (std::size_t i = 0; i < out.shares.size(); ++i)
    if (out.shares[i] == 0)
      return std::unexpected(l + ": tranche " + std::to_string(i + 1) + " is zero — an unclaimable lock");
  return out;
}

CurveWeights curve_weights(const ReleaseCurve& c, std::uint32_t n) {
  auto w = try_curve_weights(c, n);
  if (!w) {
    std::fprintf(stderr, "%s\n", w.error().c_str());
    std::abort();
  }
  return std::move(*w);
}

}  // namespace tesmir::timelock

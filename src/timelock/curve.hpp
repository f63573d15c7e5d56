#pragma once
// Release curves: how a fixed pool is divided among n consecutive periods. Everything is
// integer arithmetic on unsigned 128-bit values; every product and sum of weights is
// checked, every division floors, so every node derives the same shares to the last unit.
// No floating point appears anywhere.
//
// The genesis pools released in yearly tranches (treasury over 100 years, node rewards over
// 200) are split with these operations, and the genesis ceremony checks the manifest's
// sealed emission curve with the same ones.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/int128.hpp"

namespace tesmir::timelock {

// The first weight of a Geometric curve and the factor of a Bell numerator.
inline constexpr u128 WEIGHT_SCALE = 1'000'000'000'000;
// Every split sums to exactly this many velkins.
inline constexpr u128 CURVE_POOL = 1'000'000'000'000'000;
// The hundredth harmonic number times 10^12, rounded to nearest.
inline constexpr u128 H100_SCALED = 5'187'377'517'640;

enum class Slope : std::uint8_t { Rising, Falling };

namespace curve {
struct Harmonic {
  friend bool operator==(const Harmonic&, const Harmonic&) = default;
};
// Discrete Pearson-VI density x^rise / (x+shift)^fall; periods up to `onset` carry the
// weight of period 1.
struct Bell {
  std::uint32_t rise = 0;
  std::uint32_t fall = 0;
  std::uint32_t shift = 0;
  std::uint32_t onset = 0;
  friend bool operator==(const Bell&, const Bell&) = default;
};
// Two parabolic arms meeting at the trough period.
struct Bathtub {
  std::uint32_t trough_at = 0;
  u128 head = 0;
  u128 tail = 0;
  u128 floor_weight = 0;
  friend bool operator==(const Bathtub&, const Bathtub&) = default;
};
// A constant slope slope_num/slope_den per period, as an exact rational.
struct Linear {
  u128 base = 0;
  u128 slope_num = 0;
  u128 slope_den = 0;
  Slope direction = Slope::Rising;
  friend bool operator==(const Linear&, const Linear&) = default;
};
// Decay by ratio_num/ratio_den per period, floored at every step.
struct Geometric {
  u128 ratio_num = 0;
  u128 ratio_den = 0;
  friend bool operator==(const Geometric&, const Geometric&) = default;
};
// A table of exactly 100 weights compiled into the program.
struct Explicit {
  std::string_view name;
  const std::array<u128, 100>* weights = nullptr;
  friend bool operator==(const Explicit& a, const Explicit& b) { return a.name == b.name && a.weights == b.weights; }
};
}  // namespace curve

// The variant order is significant: the transaction model's serializable mirror of this
// type numbers its variants the same way.
using ReleaseCurve =
    std::variant<curve::Harmonic, curve::Bell, curve::Bathtub, curve::Linear, curve::Geometric, curve::Explicit>;

// The curve's text form, used in every message and in lock memos, e.g.
// "BELL(rise=2,fall=3,shift=6,onset=3)" or "LINEAR(base=10,slope=-1/2)".
std::string label(const ReleaseCurve& c);

// The raw weight of period k (1..=n); errors are "{label}: {reason}".
std::expected<u128, std::string> release_curve_weight(const ReleaseCurve& c, std::uint32_t k, std::uint32_t n);

// Nothing when the curve is a legal schedule over n periods, else the refusal text.
std::optional<std::string> evaluate_release_curve(const ReleaseCurve& c, std::uint32_t n);

struct CurveWeights {
  ReleaseCurve curve;
  u128 pool = CURVE_POOL;
  u128 remainder = 0;              // what flooring left over, added to one share
  std::size_t remainder_index = 0;  // index (from 0) of the share that received it
  std::vector<u128> shares;        // shares[i] belongs to period i + 1; they sum to pool
};

// The split of the pool over n periods, or the text of the step that refused it. For a
// curve that a manifest supplies, this is the form to call: a legal curve can still fail to
// split (every weight flooring to zero, a zero share), and that must be a refusal of the
// manifest rather than the end of the process.
std::expected<CurveWeights, std::string> try_curve_weights(const ReleaseCurve& c, std::uint32_t n);

// The split of a curve the program compiles in or has already checked: a failure is a
// broken invariant and ends the process with the refusal text.
CurveWeights curve_weights(const ReleaseCurve& c, std::uint32_t n);

}  // namespace tesmir::timelock

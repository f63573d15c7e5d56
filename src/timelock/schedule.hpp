#pragma once
// The two genesis allocations released in yearly tranches: the treasury over 100 years and
// the node-rewards pool over 200, both along the same bell curve with a tiny early tail
// (three small equal tranches, a peak at tranche 12, then a slow decay). The genesis
// ceremony creates one time lock per tranche.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/int128.hpp"
#include "timelock/curve.hpp"

namespace tesmir::timelock {

// rise, fall, shift, onset.
inline constexpr std::array<std::uint32_t, 4> TINY_EARLY_TAIL_BELL_V1_PARAMS = {2, 3, 6, 3};
// Two constants of equal value: changing one does not change the other.
inline constexpr curve::Bell TREASURY_CURVE{2, 3, 6, 3};
inline constexpr curve::Bell NODE_REWARDS_CURVE{2, 3, 6, 3};
inline constexpr std::uint32_t TREASURY_RELEASE_COUNT = 100;
inline constexpr std::uint32_t NODE_REWARDS_RELEASE_COUNT = 200;
inline constexpr std::uint64_t TREASURY_QV = 1'000'000'000;
inline constexpr std::uint64_t NODE_REWARDS_QV = 1'000'000'000;
// One mean Gregorian year: 365.2425 days of 86,400 seconds.
inline constexpr std::int64_t RELEASE_PERIOD_SECONDS = 31'556'952;

struct ReleaseTranche {
  std::uint32_t index = 0;  // the period number, from 1
  std::uint32_t year = 0;   // proleptic Gregorian year (UTC) of unlock_at
  std::string label;        // the curve's label
  u128 amount_velkins = 0;
  std::uint64_t amount_qv = 0;  // amount_velkins / 10^6, rounded down
  std::int64_t unlock_at = 0;
};

// One tranche per share: tranche k matures at epoch + (k - 1) mean years.
std::vector<ReleaseTranche> release_tranche_schedule(const CurveWeights& weights, std::int64_t epoch);
std::vector<ReleaseTranche> treasury_release_schedule(std::int64_t epoch);
std::vector<ReleaseTranche> node_rewards_release_schedule(std::int64_t epoch);

// The Gregorian year (UTC) of a Unix time, the day count flooring also before 1970.
std::int64_t utc_year_of(std::int64_t unix_seconds);

}  // namespace tesmir::timelock

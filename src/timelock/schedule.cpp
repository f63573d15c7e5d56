/*
 * Dates the shares of a split: the share at index i unlocks i release periods after the epoch and
 * carries its UTC year and the curve's label. The two named schedules split their curves through
 * curve_weights, so a refused curve ends the process.
 */
#include "timelock/schedule.hpp"

namespace tesmir::timelock {

std::int64_t utc_year_of(std::int64_t unix_seconds) {
  // Days since 1970-01-01, floored, then the civil-from-days conversion on 400-year eras.
  std::int64_t days = unix_seconds / 86'400;
  // Division truncates toward zero, so second -1 lands on day 0 until this moves it to day -1, in
  // 1969.
  if (unix_seconds % 86'400 < 0) --days;
  const std::int64_t z = days + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // The years counted above start on 1 March, so January and February belong to the next civil
  // year.
  return yoe + era * 400 + (month <= 2 ? 1 : 0);
}

std::vector<ReleaseTranche> release_tranche_schedule(const CurveWeights& weights, std::int64_t epoch) {
  const std::string curve_label = label(weights.curve);
  std::vector<ReleaseTranche> out;
  out.reserve(weights.shares.size());
  for (std::size_t i = 0; i < weights.shares.size(); ++i) {
    ReleaseTranche t;
    t.index = static_cast<std::uint32_t>(i + 1);
    t.unlock_at = epoch + static_cast<std::int64_t>(i) * RELEASE_PERIOD_SECONDS;
    t.year = static_cast<std::uint32_t>(utc_year_of(t.unlock_at));
    t.label = curve_label;
    t.amount_velkins = weights.shares[i];
    // Floors, so an amount below 1'000'000 shows up in amount_velkins alone.
    t.amount_qv = static_cast<std::uint64_t>(weights.shares[i] / 1'000'000);
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<ReleaseTranche> treasury_release_schedule(std::int64_t epoch) {
  return release_tranche_schedule(curve_weights(TREASURY_CURVE, TREASURY_RELEASE_COUNT), epoch);
}

std::vector<ReleaseTranche> node_rewards_release_schedule(std::int64_t epoch) {
  return release_tranche_schedule(curve_weights(NODE_REWARDS_CURVE, NODE_REWARDS_RELEASE_COUNT), epoch);
}

}  // namespace tesmir::timelock

#include "state/engine/oracle_snapshot.hpp"

#include <algorithm>
#include <vector>

#include "state/db.hpp"
#include "state/stores/oracle.hpp"

namespace tesmir::engine {

Result<void> refresh_oracle_snapshot(state::StateDb& db, std::string_view pair, Timestamp now) {
  auto submissions = TESMIR_TRY(state::oracle_submissions_for_pair(db, pair));
  std::vector<std::uint64_t> prices;
  for (const auto& s : submissions) {
    // In 128 bits: a submission's own time is whatever its transaction carried. One dated
    // after `now` counts as fresh.
    if (static_cast<i128>(now) - static_cast<i128>(s.submitted_at) <= kOracleFreshnessSecs)
      prices.push_back(s.price_cents);
  }
  if (prices.size() < kOracleMinSubmissions) return {};
  std::sort(prices.begin(), prices.end());
  records::OracleSnapshot snap;
  snap.pair = std::string(pair);
  snap.price_cents = prices[prices.size() / 2];  // of an even count, the upper middle
  snap.num_submissions = static_cast<std::uint32_t>(prices.size());
  snap.updated_at = static_cast<std::uint64_t>(now);
  snap.snapshot_version = 1;
  return state::put_oracle_snapshot(db, snap);
}

}  // namespace tesmir::engine

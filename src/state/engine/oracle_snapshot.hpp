#pragma once
// A trading pair's snapshot price: the median of its submissions of the last hour, rewritten
// each time a transaction writes a submission for the pair.
#include <string_view>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/db.hpp"
#include "state/engine/sweep_table.hpp"

namespace tesmir::engine {

// Submissions older than this many seconds at `now` leave the median.
inline constexpr std::int64_t kOracleFreshnessSecs = 3600;
// Fewer fresh submissions than this leave the snapshot as it was.
inline constexpr std::size_t kOracleMinSubmissions = 3;

Result<void> refresh_oracle_snapshot(state::StateDb& db, std::string_view pair, Timestamp now);

// The after-write row: one refresh per submission the transaction wrote, at its chain time.
Result<void> refresh_oracle_snapshots_step(const SweepArgs& args);

}  // namespace tesmir::engine

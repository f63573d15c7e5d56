#pragma once
// A trading pair's snapshot price: the median of its submissions of the last hour, rewritten
// each time a transaction writes a submission for the pair.
#include <string_view>

#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::engine {

// Submissions older than this many seconds at `now` leave the median.
inline constexpr std::int64_t kOracleFreshnessSecs = 3600;
// Fewer fresh submissions than this leave the snapshot as it was.
inline constexpr std::size_t kOracleMinSubmissions = 3;

Result<void> refresh_oracle_snapshot(state::StateDb& db, std::string_view pair, Timestamp now);

}  // namespace tesmir::engine

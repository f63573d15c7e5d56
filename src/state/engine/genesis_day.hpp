#pragma once
// The chain's day count since genesis, used by the relic verbs (approval windows, mint and
// revocation days): day 0 is the first 86,400 seconds after the genesis time.
#include <cstdint>

#include "core/result.hpp"
#include "state/db.hpp"

namespace tesmir::engine {

// The sealed genesis time, also used whenever meta "genesis_timestamp" is absent or not a JSON
// integer.
inline constexpr std::int64_t kSealedGenesisTimestamp = 1789040036;

// The genesis time as stored, or the sealed one; a store that cannot read it is its error, as
// a day counted from the sealed time would open or close the relic verbs' windows wrongly.
Result<std::int64_t> genesis_timestamp_or_sealed(const state::StateDb& db);

// 0 before genesis (or under a negative genesis time), else (t - genesis) / 86,400. Callers
// pass the transaction's timestamp reinterpreted as unsigned. Fails only with the store.
Result<std::uint64_t> genesis_day_index(const state::StateDb& db, std::uint64_t t);
std::uint64_t genesis_day_index_at(std::int64_t genesis, std::uint64_t t);

}  // namespace tesmir::engine

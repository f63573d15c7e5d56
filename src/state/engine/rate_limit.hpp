#pragma once
// The per-sender window of applied transactions: at most `limit` within any 60 seconds of
// chain time, kept in meta "rl:tx:{sender}" as the JSON array of their chain times. It is
// written inside the transaction's bracket, so a transaction refused later leaves it as it was.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/journaled.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::engine {

inline constexpr std::int64_t TX_RATE_WINDOW_SECONDS = 60;

Result<void> check_tx_rate_limit_window(state::StateDb& db, std::uint64_t limit, std::string_view sender,
                                        Timestamp chain_time);

// The window's entries that still count at `chain_time` (an entry exactly 60 seconds old has
// left it), as stored; a store error, or a stored window that does not decode, is the error.
Result<std::vector<Timestamp>> tx_rate_window_at(const state::StateDb& db, std::string_view sender,
                                                 Timestamp chain_time);
// RateLimitExceeded when `counted` transactions already fill a window of `limit`.
Result<void> tx_rate_window_has_room(std::size_t counted, std::uint64_t limit);

}  // namespace tesmir::engine

// The window's count is a meta write through the journal of the open bracket.
TESMIR_JOURNALED_WRITE(&tesmir::engine::check_tx_rate_limit_window);

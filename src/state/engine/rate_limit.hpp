#pragma once
// The per-sender window of applied transactions: at most `limit` within any 60 seconds of
// chain time, kept in meta "rl:tx:{sender}" as the JSON array of their chain times. It is
// written inside the transaction's bracket, so a transaction refused later leaves it as it was.
#include <cstdint>
#include <string_view>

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

}  // namespace tesmir::engine

// The window's count is a meta write through the journal of the open bracket.
TESMIR_JOURNALED_WRITE(&tesmir::engine::check_tx_rate_limit_window);

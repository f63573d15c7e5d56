#pragma once
// The ledger's own clock. A vertex is admitted only when its timestamp lies in a window set
// by its parents' timestamps, and the applied vertex gets a chain time that never runs
// backwards: the greatest of the high-water mark (meta `chain_time_high_water`), the
// parents' greatest timestamp and its own timestamp. The StateDb readers and the raise of the
// mark are declared with the handle; the window and the admission steps are here.
#include <cstdint>
#include <span>

#include "core/action.hpp"
#include "core/result.hpp"
#include "core/transaction_record.hpp"
#include "core/types.hpp"

namespace tesmir::state {

class StateDb;

inline constexpr std::string_view kChainTimeHighWaterKey = "chain_time_high_water";
// How far past its parents a heartbeat clock vertex may be dated while the rail is inactive.
inline constexpr std::int64_t HEARTBEAT_MAX_ADVANCE_SECONDS = 14'400;
// The first second of the year 3000, UTC: no vertex may carry a later timestamp.
inline constexpr std::uint64_t MAX_VERTEX_TIMESTAMP = 32'503'680'000ull;

// A non-empty action list of "heartbeat" child-chain records only.
bool is_heartbeat_clock_vertex(std::span<const Action> actions);

// The far-future cap, compared as unsigned so that a negative timestamp is refused too.
Result<void> check_vertex_timestamp_cap(Timestamp ts);

// Whether a vertex may use the heartbeat allowance: only a heartbeat clock vertex, and only
// while the heartbeat rail is not yet active at the current chain time.
Result<bool> heartbeat_allowance(const StateDb& db, const Transaction& tx);

// The parent window. Gives the greatest parent timestamp, or 0 when the transaction has no
// parents or none of them is stored.
Result<Timestamp> validate_vertex_timestamp(const StateDb& db, const Transaction& tx, bool heartbeat_allowance);

}  // namespace tesmir::state

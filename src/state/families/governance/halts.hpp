#pragma once
// The chain's one emergency brake: the halt record ("halt_intervals", a compact JSON list of
// every HaltOrder ever applied), its fail-closed reader with a byte ceiling tested before
// parsing, its writer with an element ceiling, the interval test admission and the sweeps
// ask, and the authority and sunset checks of the two halt verbs.
#include <cstddef>
#include <optional>
#include <vector>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/journaled.hpp"
#include "state/records/governance/governance.hpp"

namespace tesmir {
struct Transaction;
namespace records {
struct Account;
}
namespace state {
class StateDb;
}
}  // namespace tesmir

namespace tesmir::engine {

inline constexpr std::string_view kHaltIntervalsKey = "halt_intervals";
inline constexpr std::size_t kHaltRecordMaxBytes = 131'074;
inline constexpr std::size_t kHaltRecordMaxIntervals = 256;

// Every recorded interval; every failure is a Storage error that callers treat as a halt.
Result<std::vector<records::HaltInterval>> read_halt_intervals(const state::StateDb& db);
// The first interval, in list order, holding `t` strictly inside it.
Result<std::optional<records::HaltInterval>> halt_interval_at(const state::StateDb& db, Timestamp t);
// The sweep brake: true inside an interval, and when the record is present but unreadable
// (logged). A store that cannot read the record is its error: the brake it would pull is this
// node's alone, and a sweep held by it would leave undone here what every other node does.
Result<bool> halt_in_effect(const state::StateDb& db, Timestamp now);
// The list in its stored form under kHaltIntervalsKey; more than 256 intervals are refused.
Result<Bytes> encode_halt_intervals(const std::vector<records::HaltInterval>& intervals);
// The sender is the halt authority ("halt_authority", else the governance authority).
Result<void> check_halt_authority(const state::StateDb& db, const Transaction& tx);
// A HaltOrder's two sunsets, judged at the transaction's own timestamp: the halt sunset for
// everyone, then the founder's for an act only the founder's key authorised.
Result<void> check_halt_order_sunsets(const state::StateDb& db, const records::Account& sender,
                                      const Transaction& tx);

}  // namespace tesmir::engine

#pragma once
// The range every governed parameter must stay in (the reserved-slot kinds and the table of
// tunable parameters), the one-way rules of the deed-machinery slots (the deed horizon only
// rises, the signal fees only fall) and the two records those slots keep in step.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::state {
class StateDb;
struct SignalFeeFloor;
}  // namespace tesmir::state

namespace tesmir::engine {

class SweepHandle;

// (floor, ceiling) of a reserved slot's kind or of a tunable parameter's row; none for any
// other name.
std::optional<std::pair<std::uint64_t, std::uint64_t>> governance_param_bounds(std::string_view name);
bool within_governance_bounds(std::string_view name, u128 value);

bool signal_fee_range_ok(std::string_view name, std::uint64_t value);
bool signal_fee_not_raised(std::string_view name, u128 value, const state::SignalFeeFloor& floor);

// True when the one-way rules allow `value` for `name` (every name but the deed horizon and
// the four signal-fee slots passes). A record that cannot be read answers false. Writes nothing.
Result<bool> m4_param_guard(const state::StateDb& db, std::string_view name, u128 value);
// After a change to `name` was written: the horizon floor or the signal fee floor follows it.
Result<void> apply_m4_side_effects(const SweepHandle& sweep, std::string_view name, u128 value);

}  // namespace tesmir::engine

#pragma once
// Readers of the values the native reference hosts keep in the meta tree: the M4 deed horizon
// floor and shell latch, the v2 signal-fee counters and floor record, and the signal-fee slots.
// A present value that does not read exactly is refused with its key's own text; only an
// absent key takes the default, so a damaged value never opens a gate or lowers a fee.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/stores/deeds/state_keys.hpp"

namespace tesmir::state {

Result<std::optional<std::uint64_t>> read_m4_horizon_floor(const StateDb& db);
Result<std::optional<std::uint64_t>> read_m4_shell_latch(const StateDb& db);
// The write that latches the deed shell now, when its activation slot has come due and no
// latch is stored yet.
Result<std::optional<MetaWrite>> deed_shell_activated(const StateDb& db, Timestamp now);
Result<std::optional<std::uint64_t>> read_v2_state_counter(const StateDb& db, std::string_view key);
Result<SignalFeeState> read_signal_fee_schedule(const StateDb& db);
Result<std::uint64_t> read_signal_fee_slot(const StateDb& db, std::string_view slot, std::string_view purpose,
                                           std::uint64_t default_value);
Result<SignalFeeFloor> read_signal_fee_slots(const StateDb& db);

}  // namespace tesmir::state

#pragma once
// The steps of the sweep table that the engine itself owns: the lock-model latch and gate,
// epoch rotation and the rate-limit window.
#include "core/result.hpp"
#include "state/engine/sweep_table.hpp"

namespace tesmir::engine::sweeps {

Result<void> latch_lock_transition_model(const SweepArgs& a);
Result<void> lock_model_gate(const SweepArgs& a);
Result<void> rotate_epoch(const SweepArgs& a);
Result<void> tx_rate_limit_window(const SweepArgs& a);

}  // namespace tesmir::engine::sweeps

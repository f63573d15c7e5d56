#pragma once
// The steps of the sweep table that the engine itself owns: activation latches, the lock-model
// and daily gates, epoch rotation and the rate-limit window.
#include "core/result.hpp"
#include "state/engine/sweep_table.hpp"

namespace tesmir::engine::sweeps {

Result<void> latch_lock_transition_model(const SweepArgs& a);
Result<void> latch_genesis_governance_sunset(const SweepArgs& a);
Result<void> latch_hybrid_account_authority(const SweepArgs& a);
Result<void> lock_model_gate(const SweepArgs& a);
Result<void> daily_loan_gate(const SweepArgs& a);
Result<void> store_last_loan_sweep_epoch(const SweepArgs& a);
Result<void> collect_claimed_lock_ids(const SweepArgs& a);
Result<void> rotate_epoch(const SweepArgs& a);
Result<void> tx_rate_limit_window(const SweepArgs& a);

}  // namespace tesmir::engine::sweeps

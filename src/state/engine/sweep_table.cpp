#include "state/engine/sweep_table.hpp"

#include <spdlog/spdlog.h>

#include <array>

#include "core/transaction.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/oracle_snapshot.hpp"
#include "state/engine/sweeps_core.hpp"
#include "state/engine/verbs/offers.hpp"

namespace tesmir::engine {

namespace {

using F = SweepFailure;
using G = SweepGate;

// The running order of the steps before a transaction's actions. Empty functions are sweeps
// of subsystems not built yet; each fills its own row when it is.
std::array<SweepStep, 36> g_table{{
    {"latch_lock_transition_model", F::Abort, G::Always, &sweeps::latch_lock_transition_model},
    {"latch_genesis_governance_sunset", F::Abort, G::Always, &sweeps::latch_genesis_governance_sunset},
    {"latch_hybrid_account_authority", F::Abort, G::Always, &sweeps::latch_hybrid_account_authority},
    {"check_founder_sunset_rules", F::Abort, G::Always, nullptr},
    {"relic_expiry", F::Abort, G::Always, nullptr},
    {"relic_offer_lapse", F::Abort, G::Always, &sweeps::lapse_relic_offers},
    {"lapse_receive_consent_offers", F::Abort, G::Always, &lapse_receive_consent_offers_step},
    {"lock_model_gate", F::Abort, G::Always, &sweeps::lock_model_gate},
    {"sweep_lock_window_credits", F::Abort, G::LockModelInactive, nullptr},
    {"sweep_node_reward_seats", F::Abort, G::Always, nullptr},
    {"sweep_faucets", F::Abort, G::Always, nullptr},
    {"settle_type_k_setting_changes", F::Abort, G::Always, &sweeps::settle_type_k_setting_changes},
    {"sweep_grant_expiry", F::Abort, G::Always, nullptr},
    {"sweep_child_chains", F::Abort, G::NoChildChainDeregister, nullptr},
    {"daily_loan_gate", F::Abort, G::Always, &sweeps::daily_loan_gate},
    {"sweep_loan_rules", F::Tolerated, G::DailyLoanDue, nullptr},
    {"sweep_loan_daily", F::Tolerated, G::DailyLoanDue, nullptr},
    {"sweep_draw_requests", F::Tolerated, G::DailyLoanDue, nullptr},
    {"store_last_loan_sweep_epoch", F::Silent, G::DailyLoanDue, &sweeps::store_last_loan_sweep_epoch},
    {"distribute_node_rewards", F::Silent, G::NoDistributeToActiveSet, nullptr},
    {"distribute_storage_yield", F::Abort, G::Always, nullptr},
    {"claimed_lock_ids", F::Abort, G::Always, &sweeps::collect_claimed_lock_ids},
    {"sweep_locks", F::Abort, G::LockModelActiveNotHalted, nullptr},
    {"sweep_matured_wallet_locks", F::Tolerated, G::LockModelInactive, nullptr},
    {"sweep_bound_anchor_exits", F::Abort, G::Always, nullptr},
    {"sweep_email_lock_credits", F::Tolerated, G::LockModelInactive, nullptr},
    {"sweep_friendly_loans_v1", F::Tolerated, G::LockModelInactive, nullptr},
    {"sweep_executor_withdrawals", F::Tolerated, G::LockModelInactive, nullptr},
    {"sweep_genesis8_expiry", F::Tolerated, G::Always, nullptr},
    {"sweep_hedgeqv_oracle_triggers", F::Tolerated, G::Always, nullptr},
    {"sweep_deposit_maturities", F::Tolerated, G::Always, nullptr},
    {"sweep_friendly_loans_v2", F::Tolerated, G::Always, nullptr},
    {"sweep_scheduled_promises", F::Tolerated, G::Always, nullptr},
    {"sweep_commons_proposals", F::Abort, G::Always, nullptr},
    {"epoch_rotation", F::Abort, G::Always, &sweeps::rotate_epoch},
    {"tx_rate_limit_window", F::Abort, G::Always, &sweeps::tx_rate_limit_window},
}};

std::array<SweepStep, 2> g_after_write{{
    {"refresh_oracle_snapshots", F::Abort, G::Always, &refresh_oracle_snapshots_step},
    {"return_voided_succession_offers", F::Abort, G::Always, &return_voided_succession_offers_step},
}};

template <class T>
bool holds_any(const Transaction& tx) {
  for (const Action& a : tx.actions)
    if (a.holds<T>()) return true;
  return false;
}

Result<bool> gate_open(const SweepArgs& a, SweepGate g) {
  switch (g) {
    case G::Always: return true;
    case G::LockModelInactive: return !a.pass.lock_model_active;
    case G::LockModelActiveNotHalted: {
      if (!a.pass.lock_model_active) return false;
      auto halted = a.engine.halt_in_effect(a.chain_now);
      if (!halted) return fail(halted.error());
      return !*halted;
    }
    case G::NoChildChainDeregister: return !holds_any<ChildChainDeregister>(a.tx);
    case G::DailyLoanDue: return a.pass.daily_loan_due;
    case G::NoDistributeToActiveSet: return !holds_any<DistributeToActiveSet>(a.tx);
  }
  return false;
}

}  // namespace

std::span<const SweepStep> sweep_table() { return g_table; }
std::span<const SweepStep> after_write_table() { return g_after_write; }

bool set_sweep(std::string_view name, SweepFn run, SweepFn* previous) {
  for (std::span<SweepStep> table : {std::span<SweepStep>(g_table), std::span<SweepStep>(g_after_write)})
    for (auto& s : table)
      if (s.name == name) {
        if (previous) *previous = s.run;
        s.run = run;
        return true;
      }
  return false;
}

namespace {
Result<void> run_steps(std::span<const SweepStep> steps, const SweepArgs& args) {
  for (const SweepStep& s : steps) {
    if (!s.run) continue;
    auto open = gate_open(args, s.gate);
    if (!open) return fail(open.error());
    if (!*open) continue;
    auto r = s.run(args);
    if (r) continue;
    switch (s.failure) {
      case F::Abort: return r;
      case F::Tolerated:
        sweep_pass_failed().store(true);
        spdlog::warn("sweep failed; the transaction goes on sweep={} error={}", s.name, r.error().message());
        break;
      case F::Silent: break;
    }
  }
  return {};
}
}  // namespace

Result<void> run_sweeps(StateEngine& engine, const Transaction& tx, Timestamp chain_time, Timestamp chain_now,
                        SweepPass& pass) {
  return run_steps(g_table, SweepArgs{engine, tx, chain_time, chain_now, pass});
}

Result<void> run_after_write_steps(StateEngine& engine, const Transaction& tx, Timestamp chain_time,
                                   Timestamp chain_now, SweepPass& pass, const TxContext& ctx) {
  return run_steps(g_after_write, SweepArgs{engine, tx, chain_time, chain_now, pass, &ctx});
}

}  // namespace tesmir::engine

#pragma once
// The steps that bring the chain's clock-driven state up to date before a transaction's
// actions, as one table of data: each row names its step, says what a failure of it does to
// the transaction, says when it runs, and points at the function that does it. A subsystem
// that owns a sweep fills its row here; the driver only walks the table and never changes
// when a sweep is added. A row whose function is empty is a step whose subsystem is not built
// yet: it is skipped.
#include <cstdint>
#include <set>
#include <span>
#include <string_view>

#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir {
struct Transaction;
}

namespace tesmir::engine {

class StateEngine;
struct TxContext;

// What a failure of the step does: Abort ends the transaction with the error; Tolerated drops
// it, raises `sweep_pass_failed` and goes on (the step's partial writes stay in the bracket);
// Silent drops it without the flag.
enum class SweepFailure : std::uint8_t { Abort, Tolerated, Silent };

// When the step runs, judged from what earlier steps of the same pass found.
enum class SweepGate : std::uint8_t {
  Always,
  LockModelInactive,
  LockModelActiveNotHalted,
  NoChildChainDeregister,
  DailyLoanDue,
  NoDistributeToActiveSet,
};

// What the steps of one pass learn and hand to later steps.
struct SweepPass {
  bool lock_model_active = false;
  bool daily_loan_due = false;
  std::uint64_t day = 0;  // chain_now / 86400
  std::set<Bytes32> claimed_lock_ids;
};

struct SweepArgs {
  StateEngine& engine;
  const Transaction& tx;
  Timestamp chain_time;
  Timestamp chain_now;
  SweepPass& pass;
  // The transaction's context: present only for the steps after the last action.
  const TxContext* ctx = nullptr;
};

using SweepFn = Result<void> (*)(const SweepArgs&);

struct SweepStep {
  std::string_view name;
  SweepFailure failure;
  SweepGate gate;
  SweepFn run;  // empty: the owning subsystem has not filled it yet
};

// The table in running order.
std::span<const SweepStep> sweep_table();

// The steps after the staged records are written (the oracle snapshot refresh of the pairs
// submitted to, the return of voided succession offers), in running order.
std::span<const SweepStep> after_write_table();

// Replaces the function of the named row and returns the one it had (for the owning
// subsystem's set-up and for tests); false when no row has that name.
bool set_sweep(std::string_view name, SweepFn run, SweepFn* previous = nullptr);

// Walks the table at `chain_now`. The first aborting failure is returned.
Result<void> run_sweeps(StateEngine& engine, const Transaction& tx, Timestamp chain_time, Timestamp chain_now,
                        SweepPass& pass);
Result<void> run_after_write_steps(StateEngine& engine, const Transaction& tx, Timestamp chain_time,
                                   Timestamp chain_now, SweepPass& pass, const TxContext& ctx);

}  // namespace tesmir::engine

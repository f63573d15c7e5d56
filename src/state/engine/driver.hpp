#pragma once
// The application of one admitted transaction inside the open atomic bracket: the sweeps that
// bring the clock-driven state up to date, the actions through the dispatch frame, the free
// faucet escort rule, the staged writes, the DAG tips, the chain clock, the supply checks,
// the state root and the vertex. The first error aborts; the caller rolls the bracket back, so
// nothing the transaction or its sweeps wrote survives a failure.
#include <cstdint>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/records/account.hpp"

namespace tesmir {
struct Transaction;
struct SignatureVerdicts;
}
namespace tesmir::state {
class StateDb;
class SettlementBarrierGuard;
}

namespace tesmir::engine {

class StateEngine;
class Staging;

Result<void> apply_inner(StateEngine& engine, const Transaction& tx, const records::Account& sender_account,
                         Timestamp chain_time, Timestamp chain_now, Balance supply_before, u128 xqv_before);

// After the last action: the velkin a free-faucet claim dispensed must have left with exactly
// one lock created by the transaction, for a beneficiary other than the claimant, holding at least the dispensed amount
// and maturing within a year; the lock then carries the faucet's marker.
Result<void> check_free_faucet_escort(const state::StateDb& db, const records::Account& sender, Staging& staging,
                                      Timestamp chain_time);

// The caller's failure path: rolls the bracket back and returns the original error. A rollback
// the store refused leaves the undo owed (StateDb::settle_owed_undo) and yields the store's
// failure; any other failed rollback latches the engine (`apply_latched`) and yields
// RollbackFailed.
TesmirError report_rollback_latch(StateEngine& engine, TesmirError error);

// Where apply_inner's time goes, summed over the transactions an engine applied while it is
// installed on that engine (benchmarks install one; nothing is measured otherwise).
struct ApplyProfile {
  std::uint64_t transactions = 0;
  std::uint64_t admission_ns = 0;
  std::uint64_t supply_before_ns = 0;
  std::uint64_t sweeps_ns = 0;
  std::uint64_t actions_ns = 0;
  std::uint64_t writes_ns = 0;
  std::uint64_t supply_ns = 0;
  std::uint64_t state_root_ns = 0;
  std::uint64_t vertex_ns = 0;
  std::uint64_t commit_ns = 0;
};
void set_apply_profile(StateEngine& engine, ApplyProfile* profile);

// What the apply loop does for one transaction: the settlement barrier, held to the end; the
// supply-halt latch; the quiescence check; admission, the supply measures, the bracket (plain
// or native settlement), apply_inner, then commit or report_rollback_latch. A barrier that
// cannot be taken is a Storage error with its text. A commit that fails leaves its
// durability unknown: the node latches and the outcome is a Storage error saying recovery is
// required. `verdicts` are signature verdicts worked out ahead for this transaction, or
// nothing; the outcome is the same either way.
Result<void> apply_transaction(StateEngine& engine, const Transaction& tx,
                               const SignatureVerdicts* verdicts = nullptr);
// The same for a caller that already holds the barrier (and answers for the quiescence of
// the store itself): from the latch on.
Result<void> apply_transaction_held(StateEngine& engine, const Transaction& tx,
                                    const state::SettlementBarrierGuard& barrier,
                                    const SignatureVerdicts* verdicts = nullptr);

}  // namespace tesmir::engine

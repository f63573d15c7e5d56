#pragma once
// Loans and credit between parties: offers, acceptance and disbursement, payers, defaults and
// cures, write-off and charge-off, payoff and exit, forbearance and servicers, friendly loans
// and the daily servicer. Value moves only where a verb or the servicer settles, each loan in
// one atomic transition.
//
// The only header of this family that other code includes; what it lends: the daily cadence of
// the loan sweeps, which the queued draw requests keep too.
#include <cstdint>
#include <expected>

#include "core/types.hpp"

namespace tesmir {
class TesmirError;
}

namespace tesmir::engine {

struct SweepArgs;

// What the daily gate finds for the pass (SweepPass::state): whether this is the first pass of
// a day after the last day swept ("last_loan_sweep_epoch", a malformed mark counting as never
// swept), that day, and "loan_min_settlement_velkins" read once for the day's rows.
struct LoanSweepDay {
  bool due = false;
  std::uint64_t day = 0;
  u128 min_settlement_velkins = 1000;
};

// The row "daily_loan_gate": finds the pass's LoanSweepDay.
std::expected<void, TesmirError> open_daily_loan_gate(const SweepArgs& a);
// The condition of the day's rows: the gate of this pass found a new day.
std::expected<bool, TesmirError> daily_loan_sweeps_due(const SweepArgs& a);
// The row "store_last_loan_sweep_epoch": the day swept, written once the day's rows ran.
std::expected<void, TesmirError> store_last_loan_sweep_epoch(const SweepArgs& a);

}  // namespace tesmir::engine

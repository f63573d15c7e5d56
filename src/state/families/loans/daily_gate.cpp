// The loan sweeps run once a day: the first transaction of a day after the last day swept
// opens the gate, the day's rows run in that pass alone, and the day is marked swept after
// them, so that every node sweeps the same day in the same transaction.
#include "core/result.hpp"
#include "state/db.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/meta_bytes.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/families/loans/family.hpp"
#include "state/families/loans/loans.hpp"

namespace tesmir::engine {

Result<void> open_daily_loan_gate(const SweepArgs& a) {
  LoanSweepDay& day = a.pass.state<LoanSweepDay>();
  day.day = sweep_day(a);
  std::uint64_t last = 0;
  // Malformed counts as never swept: the sweeps are idempotent per day.
  if (auto raw = TESMIR_TRY(a.sweep.view().get_meta("last_loan_sweep_epoch")); raw && raw->size() == 8)
    last = be_u64(*raw);
  day.due = day.day > last;
  if (day.due) day.min_settlement_velkins = TESMIR_TRY(meta_u128_or(a.sweep.view(), "loan_min_settlement_velkins", 1000));
  return {};
}

Result<bool> daily_loan_sweeps_due(const SweepArgs& a) { return a.pass.state<LoanSweepDay>().due; }

Result<void> store_last_loan_sweep_epoch(const SweepArgs& a) {
  return a.sweep.put_meta_now("last_loan_sweep_epoch", be64_of(a.pass.state<LoanSweepDay>().day));
}

SweepRows loan_day_sweeps() {
  static const SweepFill rows[] = {
      {"daily_loan_gate", &open_daily_loan_gate},
      {"store_last_loan_sweep_epoch", &store_last_loan_sweep_epoch, &daily_loan_sweeps_due},
  };
  return rows;
}

}  // namespace tesmir::engine

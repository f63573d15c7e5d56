// The Commons sweep's row: before every transaction's actions, the proposals and the
// authority schedules are proven and their due events run as one list (governance/commons.hpp).
// The sweep is time-driven, so it does nothing while the halt brake holds.
#include "core/result.hpp"
#include "core/transaction.hpp"
#include "state/db.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/families/governance/commons.hpp"
#include "state/families/governance/family.hpp"
#include "state/families/governance/halts.hpp"

namespace tesmir::engine {

namespace {

VerbResult sweep_commons_proposals(const SweepArgs& a) {
  if (TESMIR_TRY(halt_in_effect(a.sweep.view(), a.chain_now))) return {};
  TESMIR_TRY(a.sweep.require_bracket());
  return run_commons_sweep(a.sweep, a.chain_now, a.tx.timestamp,
                           a.sweep.full_walks() ? CommonsPass::Reference : CommonsPass::Indexed);
}

}  // namespace

SweepRows governance_sweeps() {
  static const SweepFill rows[] = {{"sweep_commons_proposals", &sweep_commons_proposals}};
  return rows;
}

}  // namespace tesmir::engine

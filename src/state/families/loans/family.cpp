// The loans family's table: the verb rows of its sources and the sweep rows it fills.
#include "state/engine/family_table.hpp"
#include "state/families/loans/family.hpp"

namespace tesmir::engine {

FamilyTable loans_family() {
  static const VerbRows verbs[] = {
      authority_obligation_bindings(),
      loan_charge_off_bindings(),
      loan_forbearance_bindings(),
      friendly_loan_bindings(),
      loan_offer_bindings(),
      loan_acceptance_bindings(),
      loan_payer_bindings(),
      loan_refused_bindings(),
      loan_default_bindings(),
      loan_write_off_bindings(),
      loan_settlement_bindings(),
      loan_rescission_bindings(),
  };
  static const SweepRows sweeps[] = {loan_day_sweeps(), loan_sweeps(), friendly_loan_sweeps(), loan_rules_sweeps()};
  return {verbs, sweeps, ""};
}

}  // namespace tesmir::engine

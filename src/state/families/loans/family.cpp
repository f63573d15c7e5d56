// The loans family's table: the verb rows of its sources and the sweep rows it fills.
#include "state/engine/family_table.hpp"

namespace tesmir::engine {

VerbRows authority_obligation_bindings();
VerbRows loan_charge_off_bindings();
VerbRows loan_forbearance_bindings();
VerbRows friendly_loan_bindings();
VerbRows loan_offer_bindings();
VerbRows loan_acceptance_bindings();
VerbRows loan_payer_bindings();
VerbRows loan_refused_bindings();
VerbRows loan_default_bindings();
VerbRows loan_write_off_bindings();
VerbRows loan_settlement_bindings();
VerbRows loan_rescission_bindings();
SweepRows loan_sweeps();
SweepRows friendly_loan_sweeps();
SweepRows loan_rules_sweeps();
SweepRows loan_day_sweeps();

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

#pragma once
// The rows the loans family's sources define, gathered by its table (family.cpp). Each source
// that defines a row includes this header: the build refuses a function of the library that
// no header declares.
#include "state/engine/sweep_table.hpp"
#include "state/engine/verb.hpp"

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

}  // namespace tesmir::engine

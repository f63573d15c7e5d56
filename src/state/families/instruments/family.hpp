#pragma once
// The rows the instruments family's sources define, gathered by its table (family.cpp). Each source
// that defines a row includes this header: the build refuses a function of the library that
// no header declares.
#include "state/engine/sweep_table.hpp"
#include "state/engine/verb.hpp"

namespace tesmir::engine {

VerbRows conditional_bindings();
VerbRows deposit_bindings();
VerbRows invoice_credit_bindings();
VerbRows ledger_entry_bindings();
VerbRows savings_bindings();
SweepRows instrument_sweeps();

}  // namespace tesmir::engine

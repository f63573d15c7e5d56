// The instruments family's table: the verb rows of its sources and the sweep rows it fills.
#include "state/engine/family_table.hpp"

namespace tesmir::engine {

VerbRows conditional_bindings();
VerbRows deposit_bindings();
VerbRows invoice_credit_bindings();
VerbRows ledger_entry_bindings();
VerbRows savings_bindings();
SweepRows instrument_sweeps();

FamilyTable instruments_family() {
  static const VerbRows verbs[] = {
      conditional_bindings(),
      deposit_bindings(),
      invoice_credit_bindings(),
      ledger_entry_bindings(),
      savings_bindings(),
  };
  static const SweepRows sweeps[] = {instrument_sweeps()};
  return {verbs, sweeps, ""};
}

}  // namespace tesmir::engine

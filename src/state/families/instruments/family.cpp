// The instruments family's table: the verb rows of its sources and the sweep rows it fills.
#include "state/engine/family_table.hpp"
#include "state/families/instruments/family.hpp"

namespace tesmir::engine {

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

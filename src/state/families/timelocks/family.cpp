// The timelocks family's table: the verb rows of its sources and the sweep rows it fills.
#include "state/engine/family_table.hpp"
#include "state/families/timelocks/family.hpp"

namespace tesmir::engine {

FamilyTable timelocks_family() {
  static const VerbRows verbs[] = {
      claims_bindings(),
      timelock_create_bindings(),
      timelock_executor_bindings(),
      timelock_exit_bindings(),
      timelock_extend_bindings(),
      timelock_guardian_bindings(),
      timelock_sale_bindings(),
      timelock_secret_bindings(),
  };
  static const SweepRows sweeps[] = {timelock_sweeps()};
  return {verbs, sweeps, ""};
}

}  // namespace tesmir::engine

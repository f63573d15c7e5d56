// The accounts family's table: the verb rows of its sources and the sweep rows it fills.
#include "state/engine/family_table.hpp"
#include "state/families/accounts/family.hpp"

namespace tesmir::engine {

FamilyTable accounts_family() {
  static const VerbRows verbs[] = {
      account_settings_bindings(),
      receive_policy_bindings(),
      type_k_kill_bindings(),
  };
  static const SweepRows sweeps[] = {account_settings_sweeps()};
  return {verbs, sweeps, ""};
}

}  // namespace tesmir::engine

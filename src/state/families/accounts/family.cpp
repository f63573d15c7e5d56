// The accounts family's table: the verb rows of its sources and the sweep rows it fills.
#include "state/engine/family_table.hpp"

namespace tesmir::engine {

VerbRows account_settings_bindings();
VerbRows receive_policy_bindings();
VerbRows type_k_kill_bindings();

FamilyTable accounts_family() {
  static const VerbRows verbs[] = {
      account_settings_bindings(),
      receive_policy_bindings(),
      type_k_kill_bindings(),
  };
  return {verbs, {}, ""};
}

}  // namespace tesmir::engine

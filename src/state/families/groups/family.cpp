// The groups family's table: the verb rows of its sources and the sweep rows it fills.
#include "state/engine/family_table.hpp"
#include "state/families/groups/family.hpp"

namespace tesmir::engine {

FamilyTable groups_family() {
  static const VerbRows verbs[] = {contracts_bindings(), group_faucets_bindings(), groups_bindings()};
  return {verbs, {}, ""};
}

}  // namespace tesmir::engine

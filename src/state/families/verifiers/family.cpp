// The verifiers family's table: the verb rows of its sources and the sweep rows it fills.
#include "state/engine/family_table.hpp"
#include "state/families/verifiers/family.hpp"

namespace tesmir::engine {

FamilyTable verifiers_family() {
  static const VerbRows verbs[] = {
      accreditation_bindings(),
      verifier_bonds_bindings(),
      claim_registry_bindings(),
      personhood_bindings(),
  };
  return {verbs, {}, ""};
}

}  // namespace tesmir::engine

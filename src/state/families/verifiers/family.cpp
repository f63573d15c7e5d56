// The verifiers family's table: the verb rows of its sources and the sweep rows it fills.
#include "state/engine/family_table.hpp"

namespace tesmir::engine {

VerbRows accreditation_bindings();
VerbRows verifier_bonds_bindings();
VerbRows claim_registry_bindings();
VerbRows personhood_bindings();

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

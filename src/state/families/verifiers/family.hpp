#pragma once
// The rows the verifiers family's sources define, gathered by its table (family.cpp). Each source
// that defines a row includes this header: the build refuses a function of the library that
// no header declares.
#include "state/engine/verb.hpp"

namespace tesmir::engine {

VerbRows accreditation_bindings();
VerbRows verifier_bonds_bindings();
VerbRows claim_registry_bindings();
VerbRows personhood_bindings();

}  // namespace tesmir::engine

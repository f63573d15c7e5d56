#pragma once
// The rows the succession family's sources define, gathered by its table (family.cpp). Each source
// that defines a row includes this header: the build refuses a function of the library that
// no header declares.
#include "state/engine/verb.hpp"

namespace tesmir::engine {

VerbRows inheritance_bindings();
VerbRows succession_bindings();

}  // namespace tesmir::engine

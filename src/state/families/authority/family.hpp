#pragma once
// The rows the authority family's sources define, gathered by its table (family.cpp). Each source
// that defines a row includes this header: the build refuses a function of the library that
// no header declares.
#include "state/engine/sweep_table.hpp"
#include "state/engine/verb.hpp"

namespace tesmir::engine {

VerbRows authority_bindings();
SweepRows authority_sweeps();

}  // namespace tesmir::engine

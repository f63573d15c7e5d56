#pragma once
// The rows the child_chains family's sources define, gathered by its table (family.cpp). Each source
// that defines a row includes this header: the build refuses a function of the library that
// no header declares.
#include "state/engine/sweep_table.hpp"
#include "state/engine/verb.hpp"

namespace tesmir::engine {

VerbRows child_chain_bindings();
VerbRows namespaces_bindings();
SweepRows namespaces_sweeps();

}  // namespace tesmir::engine

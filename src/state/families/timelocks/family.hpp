#pragma once
// The rows the timelocks family's sources define, gathered by its table (family.cpp). Each source
// that defines a row includes this header: the build refuses a function of the library that
// no header declares.
#include "state/engine/sweep_table.hpp"
#include "state/engine/verb.hpp"

namespace tesmir::engine {

VerbRows claims_bindings();
VerbRows timelock_create_bindings();
VerbRows timelock_executor_bindings();
VerbRows timelock_exit_bindings();
VerbRows timelock_extend_bindings();
VerbRows timelock_guardian_bindings();
VerbRows timelock_sale_bindings();
VerbRows timelock_secret_bindings();
SweepRows timelock_sweeps();

}  // namespace tesmir::engine

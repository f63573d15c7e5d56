#pragma once
// The rows the accounts family's sources define, gathered by its table (family.cpp). Each source
// that defines a row includes this header: the build refuses a function of the library that
// no header declares.
#include "state/engine/sweep_table.hpp"
#include "state/engine/verb.hpp"

namespace tesmir::engine {

VerbRows account_settings_bindings();
VerbRows receive_policy_bindings();
VerbRows type_k_kill_bindings();
SweepRows account_settings_sweeps();

}  // namespace tesmir::engine

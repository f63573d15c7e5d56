#pragma once
// The rows the node_rewards family's sources define, gathered by its table (family.cpp). Each source
// that defines a row includes this header: the build refuses a function of the library that
// no header declares.
#include "state/engine/child_chain_routes.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/engine/verb.hpp"

namespace tesmir::engine {

VerbRows operator_enrolment_bindings();
VerbRows node_rewards_bindings();
SweepRows operator_enrolment_sweeps();
SweepRows node_rewards_sweeps();
SweepRows storage_yield_sweeps();
ChildChainRoutes reward_records_routes();
ChildChainRoutes storage_commitment_routes();

}  // namespace tesmir::engine

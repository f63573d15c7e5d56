// The node_rewards family's table: the verb rows of its sources, the sweep rows it fills and
// the child-chain record kinds it handles.
#include "state/engine/family_table.hpp"

namespace tesmir::engine {

VerbRows operator_enrolment_bindings();
VerbRows node_rewards_bindings();
SweepRows operator_enrolment_sweeps();
SweepRows node_rewards_sweeps();
SweepRows storage_yield_sweeps();
ChildChainRoutes reward_records_routes();
ChildChainRoutes storage_commitment_routes();

FamilyTable node_rewards_family() {
  static const VerbRows verbs[] = {operator_enrolment_bindings(), node_rewards_bindings()};
  static const SweepRows sweeps[] = {
      operator_enrolment_sweeps(),
      node_rewards_sweeps(),
      storage_yield_sweeps(),
  };
  static const ChildChainRoutes routes[] = {reward_records_routes(), storage_commitment_routes()};
  return {verbs, sweeps, "", routes};
}

}  // namespace tesmir::engine

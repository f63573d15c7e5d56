// The node_rewards family's table: the verb rows of its sources, the sweep rows it fills and
// the child-chain record kinds it handles.
#include "state/engine/family_table.hpp"
#include "state/families/node_rewards/family.hpp"

namespace tesmir::engine {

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

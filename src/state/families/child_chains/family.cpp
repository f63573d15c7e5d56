// The child_chains family's table: the verb rows of its sources and the sweep rows it fills.
#include "state/engine/family_table.hpp"
#include "state/families/child_chains/family.hpp"

namespace tesmir::engine {

FamilyTable child_chains_family() {
  static const VerbRows verbs[] = {child_chain_bindings(), namespaces_bindings()};
  static const SweepRows sweeps[] = {namespaces_sweeps()};
  return {verbs, sweeps, ""};
}

}  // namespace tesmir::engine

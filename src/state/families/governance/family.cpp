// The governance family's table: the verb rows of its sources and the sweep rows it fills.
#include "state/engine/family_table.hpp"

namespace tesmir::engine {

VerbRows commons_bindings();
VerbRows halts_bindings();
VerbRows governance_bindings();
VerbRows registry_write_bindings();
SweepRows governance_sweeps();

FamilyTable governance_family() {
  static const VerbRows verbs[] = {
      commons_bindings(),
      halts_bindings(),
      governance_bindings(),
      registry_write_bindings(),
  };
  static const SweepRows sweeps[] = {governance_sweeps()};
  return {verbs, sweeps, ""};
}

}  // namespace tesmir::engine

// The authority family's table: the verb rows of its sources and the sweep rows it fills.
#include "state/engine/family_table.hpp"

namespace tesmir::engine {

VerbRows authority_bindings();
SweepRows authority_sweeps();

FamilyTable authority_family() {
  static const VerbRows verbs[] = {authority_bindings()};
  static const SweepRows sweeps[] = {authority_sweeps()};
  return {verbs, sweeps, ""};
}

}  // namespace tesmir::engine

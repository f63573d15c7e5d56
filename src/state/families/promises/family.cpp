// The promises family's table: the verb rows of its sources and the sweep rows it fills.
#include "state/engine/family_table.hpp"
#include "state/families/promises/family.hpp"

namespace tesmir::engine {

FamilyTable promises_family() {
  static const VerbRows verbs[] = {promise_bindings()};
  static const SweepRows sweeps[] = {promise_sweeps()};
  return {verbs, sweeps, ""};
}

}  // namespace tesmir::engine

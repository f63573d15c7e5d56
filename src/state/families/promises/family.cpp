// The promises family's table: the verb rows of its sources and the sweep rows it fills.
#include "state/engine/family_table.hpp"

namespace tesmir::engine {

VerbRows promise_bindings();
SweepRows promise_sweeps();

FamilyTable promises_family() {
  static const VerbRows verbs[] = {promise_bindings()};
  static const SweepRows sweeps[] = {promise_sweeps()};
  return {verbs, sweeps, ""};
}

}  // namespace tesmir::engine

// The succession family's table: the verb rows of its sources and the sweep rows it fills.
#include "state/engine/family_table.hpp"
#include "state/families/succession/family.hpp"

namespace tesmir::engine {

FamilyTable succession_family() {
  static const VerbRows verbs[] = {inheritance_bindings(), succession_bindings()};
  return {verbs, {}, ""};
}

}  // namespace tesmir::engine

// The succession family's table: the verb rows of its sources and the sweep rows it fills.
#include "state/engine/family_table.hpp"

namespace tesmir::engine {

VerbRows inheritance_bindings();
VerbRows succession_bindings();

FamilyTable succession_family() {
  static const VerbRows verbs[] = {inheritance_bindings(), succession_bindings()};
  return {verbs, {}, ""};
}

}  // namespace tesmir::engine

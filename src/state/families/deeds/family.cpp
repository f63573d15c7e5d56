// The deeds family's table: the verb rows of its sources and the sweep rows it fills.
#include "state/engine/family_table.hpp"

namespace tesmir::engine {

VerbRows deed_verbs_bindings();

FamilyTable deeds_family() {
  static const VerbRows verbs[] = {deed_verbs_bindings()};
  return {verbs, {}, ""};
}

}  // namespace tesmir::engine

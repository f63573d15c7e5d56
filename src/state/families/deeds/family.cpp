// The deeds family's table: the verb rows of its sources and the sweep rows it fills.
#include "state/engine/family_table.hpp"
#include "state/families/deeds/family.hpp"

namespace tesmir::engine {

FamilyTable deeds_family() {
  static const VerbRows verbs[] = {deed_verbs_bindings()};
  return {verbs, {}, ""};
}

}  // namespace tesmir::engine

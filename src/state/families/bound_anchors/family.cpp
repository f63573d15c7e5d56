// The bound_anchors family's table: the verb rows of its sources and the sweep rows it fills.
#include "state/engine/family_table.hpp"
#include "state/families/bound_anchors/family.hpp"

namespace tesmir::engine {

FamilyTable bound_anchors_family() {
  static const VerbRows verbs[] = {bound_anchors_bindings()};
  return {verbs, {}, ""};
}

}  // namespace tesmir::engine

// The refusals family's table: the verb rows of its sources and the sweep rows it fills.
#include "state/engine/family_table.hpp"
#include "state/families/refusals/family.hpp"

namespace tesmir::engine {

FamilyTable refusals_family() {
  static const VerbRows verbs[] = {fixed_refusals_bindings(), reserved_bindings(), stub_verbs_bindings()};
  return {verbs, {}, "100-107,109-110,232-234"};
}

}  // namespace tesmir::engine

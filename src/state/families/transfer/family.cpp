// The transfer family's table: the verb rows of its sources and the sweep rows it fills.
#include "state/engine/family_table.hpp"
#include "state/families/transfer/family.hpp"

namespace tesmir::engine {

FamilyTable transfer_family() {
  static const VerbRows verbs[] = {transfer_bindings()};
  return {verbs, {}, ""};
}

}  // namespace tesmir::engine

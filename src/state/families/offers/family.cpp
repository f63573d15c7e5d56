// The offers family's table: the verb rows of its sources and the sweep rows it fills.
#include "state/engine/family_table.hpp"
#include "state/families/offers/family.hpp"

namespace tesmir::engine {

FamilyTable offers_family() {
  static const VerbRows verbs[] = {value_offer_bindings(), open_offer_bindings()};
  static const SweepRows sweeps[] = {offer_sweeps()};
  return {verbs, sweeps, ""};
}

}  // namespace tesmir::engine

// The relics family's table: the verb rows of its sources and the sweep rows it fills.
#include "state/engine/family_table.hpp"
#include "state/families/relics/family.hpp"

namespace tesmir::engine {

FamilyTable relics_family() {
  static const VerbRows verbs[] = {
      relic_lifecycle_bindings(),
      relic_market_bindings(),
      relic_mint_bindings(),
      relic_offer_bindings(),
  };
  static const SweepRows sweeps[] = {relic_sweeps(), relic_offer_lapse_sweeps()};
  return {verbs, sweeps, ""};
}

}  // namespace tesmir::engine

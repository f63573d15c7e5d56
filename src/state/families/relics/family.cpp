// The relics family's table: the verb rows of its sources and the sweep rows it fills.
#include "state/engine/family_table.hpp"

namespace tesmir::engine {

VerbRows relic_lifecycle_bindings();
VerbRows relic_market_bindings();
VerbRows relic_mint_bindings();
VerbRows relic_offer_bindings();
SweepRows relic_sweeps();
SweepRows relic_offer_lapse_sweeps();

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

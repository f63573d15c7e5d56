#pragma once
// The rows the relics family's sources define, gathered by its table (family.cpp). Each source
// that defines a row includes this header: the build refuses a function of the library that
// no header declares.
#include "state/engine/sweep_table.hpp"
#include "state/engine/verb.hpp"

namespace tesmir::engine {

VerbRows relic_lifecycle_bindings();
VerbRows relic_market_bindings();
VerbRows relic_mint_bindings();
VerbRows relic_offer_bindings();
SweepRows relic_sweeps();
SweepRows relic_offer_lapse_sweeps();

}  // namespace tesmir::engine

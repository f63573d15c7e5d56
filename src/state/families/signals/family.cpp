// The signals family binds no ordinal of its own: its records are child-chain records in the
// namespace "signal", which its route hands to the signal registry once the registry is live.
#include "state/engine/family_table.hpp"

namespace tesmir::engine {

ChildChainRoutes signal_routes();

FamilyTable signals_family() {
  static const ChildChainRoutes routes[] = {signal_routes()};
  return {{}, {}, "", routes};
}

}  // namespace tesmir::engine

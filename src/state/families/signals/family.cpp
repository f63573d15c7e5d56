// The signals family binds no ordinal of its own: its records are child-chain records in the
// namespace "signal", which its route hands to the signal registry once the registry is live,
// and whose envelopes admission checks from then on.
#include "state/engine/family_table.hpp"
#include "state/families/signals/family.hpp"

namespace tesmir::engine {

FamilyTable signals_family() {
  static const ChildChainRoutes routes[] = {signal_routes()};
  static const AdmissionChecks admission[] = {signal_admission_checks()};
  return {.routes = routes, .admission = admission};
}

}  // namespace tesmir::engine

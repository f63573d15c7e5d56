// The signals family binds no ordinal of its own: its records are child-chain records, which
// the child-chain record verb hands to the signal registry by name once the registry is live.
#include "state/engine/family_table.hpp"

namespace tesmir::engine {

FamilyTable signals_family() {
  return {{}, {}, ""};
}

}  // namespace tesmir::engine

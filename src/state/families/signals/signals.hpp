#pragma once
// The signal registry: entries, bindings against deposit locks, samples, halts and receiving
// keys, all carried as child-chain records in the namespace "signal". A record computes its
// writes from the current state and writes last, so a refused record leaves nothing behind.
//
// The only header of this family that other code includes; it exports the headers below.

#include <span>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/families/signals/envelope.hpp"
#include "state/families/signals/registry.hpp"

namespace tesmir {
class Action;
namespace state {
class StateDb;
}
}  // namespace tesmir

namespace tesmir::engine {

// Whether the actions carry signal records admission checked: false when none does or the
// registry is not live at `chain_time`; once it is, the first envelope that does not pass is
// the refusal (admission's row of this family, and its own tests').
Result<bool> check_signal_registry_activation(std::span<const Action> actions, const state::StateDb& db,
                                              Timestamp chain_time);

}  // namespace tesmir::engine

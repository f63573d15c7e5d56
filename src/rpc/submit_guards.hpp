#pragma once
// Guards on governance parameter updates that submission applies before queueing: slots
// whose values, once claimed for a purpose, must stay inside the range their readers can
// use, and the signal-fee parameters, which may only fall.
#include <span>
#include <string_view>

#include "core/action.hpp"
#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::engine {
class StateEngine;
}

namespace tesmir::rpc {

// Whether `slot` is claimed for `purpose` in the committed state (a stored claim that does not
// decode counts as claimed), or by a claim among `actions` ("<slot>_claim:<purpose>"); a store
// that cannot read the claim is its error.
Result<bool> slot_claimed_for(const engine::StateEngine& engine, std::span<const Action> actions, std::string_view slot,
                              std::string_view purpose);

// The signal publisher deposit slot, claimed (a malformed claim counts as none) or being
// claimed; a store that cannot read the claim is its error.
Result<bool> signal_deposit_slot_claimed(const engine::StateEngine& engine, std::span<const Action> actions);

// The deed horizon slot (one day to a hundred years, never under the horizon floor once
// deeds exist) and the four signal-fee slots (inside their ranges and never above their
// current effective value). Every other name passes.
Result<void> check_governed_slot_update(const engine::StateEngine& engine, std::span<const Action> actions,
                                        std::string_view name, u128 value);

}  // namespace tesmir::rpc

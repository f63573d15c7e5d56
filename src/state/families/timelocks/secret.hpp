#pragma once
// The swap rule of a hash-locked lock, as claims read it.
#include <cstddef>

#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::engine {

// Whether a preimage of `preimage_len` bytes may open the lock: any length without a rule,
// exactly 32 under the rule; a rule record of any other form is a Storage error naming it.
Result<bool> check_swap_rule(const state::StateDb& db, const Bytes32& lock_id, std::size_t preimage_len);

}  // namespace tesmir::engine

#pragma once
// The storage pool's daily yield to the providers holding a storage proof for the day.
#include <cstdint>

#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::engine {

class StateEngine;

inline constexpr u128 kStoragePeriodDivisor = 3650;
inline constexpr u128 kMinStorageStake = 1'000'000;  // velkins

// Pays `epoch` once, in Base58 order of the recipients; true when it paid. What it passes over
// is logged once per record and reason on `notes` (every time without one).
Result<bool> distribute_storage_yield_for_epoch(state::StateDb& db, std::uint64_t epoch,
                                                const StateEngine* notes = nullptr);

}  // namespace tesmir::engine

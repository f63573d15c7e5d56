#pragma once
// The storage pool's daily yield to the providers holding a storage proof for the day.
#include <cstdint>

#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::engine {

class SweepHandle;

inline constexpr u128 kStoragePeriodDivisor = 3650;
inline constexpr u128 kMinStorageStake = 1'000'000;  // velkins

// Pays `epoch` once, in Base58 order of the recipients; true when it paid. What it passes over
// is logged once per record and reason on the sweep's engine.
Result<bool> distribute_storage_yield_for_epoch(const SweepHandle& s, std::uint64_t epoch);

}  // namespace tesmir::engine

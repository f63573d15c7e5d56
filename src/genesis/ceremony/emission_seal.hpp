#pragma once
// The emission curve seal. The treasury and node-rewards pools are minted under release
// curves compiled into this program; the manifest seals the curve in four keys. A genesis
// whose seal is absent, malformed, names another evaluator, family or scale, or describes
// tranche amounts other than the compiled ones is refused before anything is written, since
// neither the state root nor any handshake tag would show the difference.
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "state/db.hpp"
#include "timelock/curve.hpp"

namespace tesmir::genesis {

inline constexpr std::uint64_t kEmissionCurveVersion = 1;
inline constexpr std::uint64_t kEmissionWeightScale = 1'000'000'000'000;

// The sealed curve, or the refusal naming the first thing wrong with the seal.
Result<timelock::curve::Bell> check_emission_curve_seal(const json::Value& manifest);

// Writes the four seal keys (family, params, version, weight scale) and logs the curve.
Result<void> record_emission_curve_seal(state::StateDb& db, const timelock::curve::Bell& sealed);

}  // namespace tesmir::genesis

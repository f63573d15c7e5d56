#pragma once
// Dormancy and succession. TriggerDormancy asks whether an account has been silent for one of
// three fixed windows and changes nothing. ExecuteSuccession carries out the directive of an
// estate silent for a year: its whole balance leaves it as one receive-consent offer per
// share, each marked as the estate's so that a decline cascades and a reactivation returns
// it. Anyone may send it; the directive the owner signed while active is the consent, and
// the hash named in the action binds the execution to that exact version.
#include <cstdint>

#include "core/result.hpp"
#include "state/db.hpp"
#include "state/engine/tx_context.hpp"
#include "state/engine/verbs/transfer.hpp"

namespace tesmir {
struct TriggerDormancy;
struct ExecuteSuccession;
}  // namespace tesmir

namespace tesmir::engine {

// Days of silence per window tier.
inline constexpr std::uint64_t kDormancyWindowDays[] = {30, 365, 36'500};
inline constexpr std::uint64_t kSuccessionWindowDays = 365;

Result<void> apply_trigger_dormancy(const state::StateDb& db, const TriggerDormancy& action, Timestamp chain_time);

// Writes the markers and the eternal residual at once (inside the bracket); the offers and
// the staged accounts wait in `ctx`; the directive is removed.
Result<void> apply_execute_succession(state::StateDb& db, const ExecuteSuccession& action, TxContext& ctx,
                                      const VerbSite& site);

}  // namespace tesmir::engine

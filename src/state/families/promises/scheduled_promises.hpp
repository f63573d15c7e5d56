#pragma once
// What the scheduled-promise family lends to the rest of the engine: the residual check a
// promise must pass at creation, and the distribution run the sweep row makes.
#include <cstdint>

#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::state {
class StateDb;
}
namespace tesmir::engine {
class SweepHandle;
}

namespace tesmir::engine {

// Succeeds when value sent to `residual` could leave it again: the account exists and does
// not hold the all-zero key (the protocol pools excepted).
Result<void> check_promise_residual_releasable(const state::StateDb& db, const AccountId& residual);

// Pays every window of every promise due at `chain_now` and answers how many were paid.
// An engine set to full sweep walks reads every stored promise instead of the due index.
Result<std::uint32_t> sweep_scheduled_promises(const SweepHandle& s, std::int64_t chain_now);

}  // namespace tesmir::engine

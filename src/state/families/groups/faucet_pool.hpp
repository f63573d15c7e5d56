#pragma once
// What the faucets lend to the locks they escort: whether a faucet claim can run on this node
// at all, and the velkin a lock owes back to the pool that lent it, paid into that faucet's
// pool by this family's write of the faucet.
#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::engine {

class Staging;
class SweepHandle;
class View;

// True when GroupFaucetClaim can be applied now (its breaker is off; it is not a verb that
// can never be enabled).
Result<bool> is_group_faucet_claim_live(const state::StateDb& db);

// One velkin back into the pool of faucet `faucet_id`, read through the view (or the sweep's
// store) and written now through the handle: FaucetNotFound when the faucet is gone, Overflow
// at the pool's ceiling.
Result<void> repay_faucet_pool_velkin(const View& view, Staging& staging, const Bytes32& faucet_id);
Result<void> repay_faucet_pool_velkin(const state::StateDb& db, const SweepHandle& sweep, const Bytes32& faucet_id);

}  // namespace tesmir::engine

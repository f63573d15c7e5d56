#pragma once
// A sweep of another family that claims pending locks into an account (the node-rewards seat's
// release locks into the pool) finds them and claims them through this family: the lock's due
// filings and its status change are the time-lock store's, written by the time-lock family
// alone.
#include <cstdint>
#include <vector>

#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::engine {

class SweepHandle;

// The pending locks to `seat` filed as unlocking at or before `now` (record time), ascending and
// without repeats; the filing is built from the lock tree the first time it is read.
Result<std::vector<Bytes32>> seat_locks_due_by(const SweepHandle& sweep, const AccountId& seat, std::uint64_t now);

// The pending lock `id` claimed at `now` into `into`: the row's status set Claimed and `amount`
// credited to `into` in the store's one atomic transition. False when the stored row no longer
// reads Pending (a claim came first); a row that does not decode is the transition's error.
Result<bool> claim_pending_lock_into(const SweepHandle& sweep, const Bytes32& id, const AccountId& into, Balance amount,
                                     Timestamp now);

}  // namespace tesmir::engine

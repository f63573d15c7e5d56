#pragma once
// The time-lock store: one TimeLockContract per 32-byte lock id in `timelocks`, a
// position-bearing tree, and the lock's extension marker in the meta tree (the open
// proposals of the two-party extension protocol). A write that changes a lock's row under
// an open proposal records each proposal as invalidated and removes the marker, so no
// proposal can be accepted against terms that no longer hold.
#include <functional>
#include <vector>

#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/timelocks/lock_extension.hpp"
#include "state/records/timelocks/timelock.hpp"

namespace tesmir::state {

Result<std::optional<records::TimeLockContract>> get_timelock(const StateDb& db, const Bytes32& lock_id);
// Under the position writer: journals and stores the row, keeps the position index, the due
// index and the index of locks by account (stores/lock_accounts.hpp), and retires the lock's
// open extension proposals when the row's bytes change (which needs an open bracket).
Result<void> put_timelock(StateDb& db, const records::TimeLockContract& lock);
// The store's atomic transition on one lock row (StateDb::atomic_transition), keeping the same
// indexes and retiring open extension proposals as put_timelock does when the row's bytes
// change; a removal unfiles the row.
Result<bool> transition_timelock(StateDb& db, const Bytes32& lock_id, const AtomicTransform& transform,
                                 std::span<const AtomicDelta> deltas = {});

// Strict walks: the contracts whose sender (or recipient account) is `account`, in key
// order; the first row that cannot be read or decoded fails the walk.
Result<std::vector<records::TimeLockContract>> timelocks_by_sender(const StateDb& db, const AccountId& account);
Result<std::vector<records::TimeLockContract>> timelocks_by_recipient(const StateDb& db, const AccountId& account);
// The same strict walk of every contract in key order, seen one at a time (`visit` returns
// false to stop), with the same refusals.
Result<void> walk_timelocks(const StateDb& db, const std::function<bool(records::TimeLockContract&&)>& visit);
// Every contract that decodes; a store failure fails the walk.
Result<std::vector<records::TimeLockContract>> iter_readable_timelocks(const StateDb& db);
// The whole-tree walk the conservation checks and the lock listings build on: every contract
// in key order, never skipping, so one unreadable row keeps them refusing until it is repaired.
// A row that does not decode is refused by its key and size; a row the store fails to deliver
// is "timelock scan failed mid-iteration: {text}".
Result<std::vector<records::TimeLockContract>> iter_all_timelocks(const StateDb& db);
// The same walk without the collection: `visit` sees each contract in key order and returns
// false to stop.
Result<void> walk_all_timelocks(const StateDb& db, const std::function<bool(records::TimeLockContract&&)>& visit);

// The open proposals of a lock. No marker: the empty continuation (version 1, this lock,
// both slots empty). A marker that does not decode exactly, or whose version, lock id or
// byte form is not canonical, is refused with a Storage error: it blocks every operation
// that needs it rather than reading as "no proposals".
Result<records::Continuations> read_extension_continuation(const StateDb& db, const Bytes32& lock_id);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::put_timelock);
TESMIR_JOURNALED_WRITE(&tesmir::state::transition_timelock);
TESMIR_STAGED_KIND_READ(&tesmir::state::get_timelock);
// The walks miss the locks earlier actions staged as well: a verb does not read them.
TESMIR_STAGED_KIND_READ(&tesmir::state::timelocks_by_sender);
TESMIR_STAGED_KIND_READ(&tesmir::state::timelocks_by_recipient);
TESMIR_STAGED_KIND_READ(&tesmir::state::walk_timelocks);
TESMIR_STAGED_KIND_READ(&tesmir::state::iter_readable_timelocks);
TESMIR_STAGED_KIND_READ(&tesmir::state::iter_all_timelocks);
TESMIR_STAGED_KIND_READ(&tesmir::state::walk_all_timelocks);

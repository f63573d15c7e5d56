#pragma once
// What can fall due among the time locks and the executor withdrawals, so that the sweeps that
// run before the lock transition model visit only those. A lock is filed under the earliest
// time at which one of those sweeps could act on it as stored (its delivery or roll, the end of
// its acceptance window, the end of an e-mail lock's claim window, the end of a cancellation
// notice); a pending withdrawal under its finalize time. Both are kept by the stores' own write
// paths (put_timelock, transition_timelock, put_executor_withdrawal) from the row's bytes
// before and after, so what is filed is always what the stored row says; a lock that stays
// filed at a past time is one a sweep could act on but has not yet. One whose destination the
// sweep could not prove is parked (stores/parked.hpp) until that account is written, and is
// filed again as its row says whenever the row is written.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/stores/due_index.hpp"
#include "state/records/timelocks/lock_extension.hpp"
#include "state/records/timelocks/timelock.hpp"

namespace tesmir::state {

// When a sweep of the older regime could first act on the lock; nothing for a lock none of them
// will ever touch as it stands.
std::optional<std::uint64_t> lock_due_at(const records::TimeLockContract& lock);
// Moves the lock's entry from what `prior` (the stored bytes, absent for a new row) files to
// what `next` files.
Result<void> refile_lock(StateDb& db, const Bytes32& lock_id, const std::optional<Bytes>& prior, ByteView next);
// The entries filed at or before `now`, by ascending id and without repeats (the `timelocks`
// key order). The index is built from the tree the first time it is read; parked locks whose
// wake time has come are filed back first.
Result<std::vector<DueEntry>> locks_due(StateDb& db, std::uint64_t now);
// Sets a due lock aside until one of `blockers` is written (state/stores/parked.hpp), or the
// clock reaches `wake_at`; a write of the lock's row files it again as the row says.
Result<void> park_lock(StateDb& db, const DueEntry& filed, std::span<const Bytes> blockers,
                       std::optional<std::uint64_t> wake_at);
// When a Pending lock's acceptance window (and claim window) has closed, for a lock whose
// unclaimed value is returned then; nothing for one that never is.
std::optional<std::uint64_t> lock_window_return_at(const records::TimeLockContract& lock);

// The locks the node-rewards seat's sweep claims: every pending lock whose recipient is the seat
// (the 32 bytes under meta "node_rewards_seat_account_id"), filed under its unlock time whatever
// its other terms, kept by the same write paths as the index above.
inline constexpr std::string_view kNodeRewardsSeatKey = "node_rewards_seat_account_id";
// The seat's pending locks filed at or before `now`, ascending and without repeats. The index is
// built from the tree the first time it is read.
Result<std::vector<Bytes32>> seat_locks_due(StateDb& db, const AccountId& seat, std::uint64_t now);

// The withdrawal's lock id when its key is the 64 hex characters of one.
std::optional<Bytes32> withdrawal_key_id(ByteView key);
// A prior row that did not decode was filed at 0 when the index was built from the tree.
Result<void> refile_withdrawal(StateDb& db, ByteView key, const std::optional<records::ExecutorWithdrawalRecord>& prior,
                               const records::ExecutorWithdrawalRecord& next, bool prior_undecodable = false);
// The lock ids whose pending withdrawal's finalize time is at or before `now`, ascending; a
// row that does not decode is among them from the time the index is built.
Result<std::vector<Bytes32>> withdrawals_due(StateDb& db, std::uint64_t now);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::refile_lock);
TESMIR_JOURNALED_WRITE(&tesmir::state::refile_withdrawal);
TESMIR_JOURNALED_WRITE(&tesmir::state::park_lock);
// The due reads build their index on first use and file parked locks back, through the journal.
TESMIR_JOURNALED_WRITE(&tesmir::state::locks_due);
TESMIR_JOURNALED_WRITE(&tesmir::state::seat_locks_due);
TESMIR_JOURNALED_WRITE(&tesmir::state::withdrawals_due);

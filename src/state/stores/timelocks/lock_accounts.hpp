#pragma once
// The time locks of each account, newest first, filed outside the state root
// (timelock_by_account), so that a listing of one account that answers a page reads only the
// entries up to that page, however many locks the account holds. Keys, values empty:
//   0x00 | account (32) | created_at, order-reversing (8) | role (1) | row key
//   0x01 | row key
//   (empty)
// Role 0 files a lock under its recipient, role 1 under its sender when the sender is another
// account, so a lock to oneself is filed once, as received. The scan of one account's prefix
// therefore meets its locks newest first, those of one second received before sent and each
// role in the key order of `timelocks`: the order of the whole-tree account listing. The second
// form files a row that does not decode (it may be anyone's lock, so it blocks every listing, as
// it blocks the strict walk). The empty key marks the index built.
//
// The time-lock store's two write paths (put_timelock, transition_timelock) keep it from the
// row's bytes before and after, through the journal, so a rollback undoes the row and its
// entries together and a committed state never holds one without the other. A store written
// before the index existed builds it once: at start-up, or at its first lock write.
//
// The same index keeps, for each account, the figures of the locks it sent that are still
// Pending (a lock to oneself is sent too), so the account view reads them instead of
// walking every lock:
//   0x02 | account (32)  -> count (8) | sum, low 128 bits (16) | sum, bits above (8), big-endian
//   0x02                 -> the number of rows filed as undecodable (8), big-endian
// An account without a pending sent lock has no entry. The second key is present once the
// figures are built; a store whose index was built before the figures existed builds them
// once, as the index itself is built. The sum is kept beyond 128 bits so that a sum that does
// not fit is known as such, as the walk's checked addition finds it, and never wraps.
#include <functional>
#include <optional>

#include "core/int128.hpp"
#include "core/result.hpp"
#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/timelocks/timelock.hpp"

namespace tesmir::state {

Result<bool> lock_account_index_built(const StateDb& db);
// Builds the index from every row of `timelocks` unless it is built; a store failure refuses
// the build (a row that does not decode is filed as such). Outside a bracket the build writes
// as it walks and marks the index built last, so a build cut short is built again.
Result<void> ensure_lock_account_index(StateDb& db);

// Moves the entries of the row under `key` from what `prior` files (absent: no row) to what
// `next` files (absent: the row is removed), building the index first when it is not built.
Result<void> refile_lock_accounts(StateDb& db, ByteView key, const std::optional<ByteView>& prior,
                                  const std::optional<ByteView>& next);

// The contracts of `account` from the built index, newest `created_at` first, in the order of
// the whole-tree account listing (`visit` returns false to stop). Each entry is held to its
// row: a row missing, or one that is not the entry's lock (another account, role or creation
// time, or no lock at all) is a Storage error; a row filed as undecodable fails with its
// decoding error, as the strict walk does; a store failure is the store's error.
Result<void> walk_account_locks(const StateDb& db, const AccountId& account,
                                const std::function<bool(records::TimeLockContract&&)>& visit);

// The pending figures of the locks one account sent.
struct SentLockFigures {
  std::uint64_t pending_count = 0;
  u128 pending_velkins = 0;   // the sum's low 128 bits
  std::uint64_t carry = 0;    // the sum's bits above 128: not zero, the sum does not fit 128 bits
  bool operator==(const SentLockFigures&) const = default;
};
// Adds one lock to `account`'s figures when it is a Pending lock that account sent.
void count_sent_lock(SentLockFigures& f, const AccountId& account, const records::TimeLockContract& lock);

Result<bool> sent_lock_figures_built(const StateDb& db);
// The kept figures of `account`: one point read of its entry, and one of the index's mark
// when the index was written since the mark was last read. A row of `timelocks` that does not decode
// (it may be anyone's lock) fails the read as the strict walk fails at its first such row, with
// the same text; a kept entry that is not of its shape is a Storage error. On a store whose
// figures are not built yet the answer is the strict walk's, and the walk is counted
// (sent_lock_figure_walks).
Result<SentLockFigures> sent_lock_figures(const StateDb& db, const AccountId& account);
// The reference: the same figures from the strict walk of every row.
Result<SentLockFigures> walk_sent_lock_figures(const StateDb& db, const AccountId& account);
// How many reads of this store answered from the walk because the figures were not built.
std::uint64_t sent_lock_figure_walks(const StateDb& db);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::ensure_lock_account_index);
TESMIR_JOURNALED_WRITE(&tesmir::state::refile_lock_accounts);

#pragma once
// The pending Type-K sends of each sender, filed outside the state root (type_k_by_sender), so
// that the account view reads its own sends instead of walking every record ever written
// (settled and killed records stay in `type_k_pending_sends`). Keys, values empty unless shown:
//   0x00 | sender (32) | row key (32)   a Pending record of that sender
//   0x01 | row key                      a row that does not read as a Type-K record
//   0x02 | sender (32)                  -> how many Pending records it sent (8, big-endian)
//   (empty)                             -> how many rows are filed as unreadable (8): built
// The one writer of `type_k_pending_sends` (put_type_k_pending_send) moves the entries of a row
// from its bytes before and after, through the journal, so a rollback undoes the row and its
// entries together, and a restart or a recovered kill finds them as the rows. A store written
// before the index existed builds it once: at start-up, or at its first Type-K write.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/result.hpp"
#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/accounts/type_k.hpp"

namespace tesmir::state {

Result<bool> type_k_sender_index_built(const StateDb& db);
// Files every row of `type_k_pending_sends` unless the index is built; the mark is written
// last, so a build cut short is built again.
Result<void> ensure_type_k_sender_index(StateDb& db);

// Moves the entries of the row under `key` from what `prior` files (absent: no row) to what
// `next` files (absent: no row), building the index first when it is not built.
Result<void> refile_type_k_sender(StateDb& db, ByteView key, const std::optional<ByteView>& prior,
                                  const std::optional<ByteView>& next);

// The Pending sends of `sender`, in key order: what the strict walk of every row
// (load_type_k_pending_sends) keeps of that sender. A row filed as unreadable fails the read as
// that walk fails, with the same error; an entry whose row is missing or is not a Pending send
// of `sender` is a Storage error. On a store whose index is not built the answer is the strict
// walk's, and the walk is counted (type_k_sender_walks).
Result<std::vector<records::TypeKRecord>> pending_type_k_sends_of(const StateDb& db, const AccountId& sender);
// How many reads of this store answered from the walk because the index was not built.
std::uint64_t type_k_sender_walks(const StateDb& db);

}  // namespace tesmir::state

TESMIR_JOURNALED_WRITE(&tesmir::state::ensure_type_k_sender_index);
TESMIR_JOURNALED_WRITE(&tesmir::state::refile_type_k_sender);

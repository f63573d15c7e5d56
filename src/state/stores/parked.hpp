#pragma once
// Due entries that a sweep found due but could not settle, set aside until the state that
// keeps them from settling is written. A sweep that passes over a record because an account
// cannot be paid (absent, or unable ever to release what it is paid) or a governed address
// is unset would meet it again on every transaction and decide the same; parking the entry
// takes it out of its due index until a write of that account or meta key (or a wake time,
// when the clock alone makes another outcome possible) files it back under its own key, so
// the sweeps meet it again in the order they always did.
//
// The entries live in the `due_parking` tree, outside the state root (which covers accounts
// and meta only), written through the journal like the due indexes, so a rollback of the
// bracket undoes a parking with the sweep's other writes. It holds ids and times, never
// value. Three key shapes:
//   'F' ‖ len ‖ blocker ‖ due tree ‖ due key   one per blocker, found by the blocker's prefix
//   'T' ‖ due tree ‖ wake (8, big-endian) ‖ due key
//   'R' ‖ due tree ‖ due key  →  the blockers and the wake of that parking
// A blocker is 'A' ‖ account id, or 'M' ‖ meta key.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "state/db.hpp"
#include "state/journaled.hpp"

namespace tesmir::state {

Bytes account_blocker(const AccountId& id);
Bytes meta_blocker(std::string_view key);

// The meta keys a parked entry may wait for; writes of other keys wake nothing.
bool is_parking_meta_key(std::string_view key);

// Moves the due entry `due_key` of `due_tree` (present or not) to the parked set, waiting for
// any of `blockers` to be written or for the clock to reach `wake_at`. A parking that waits
// for nothing at all stays until the record itself is written again.
Result<void> park_due_entry(StateDb& db, Tree due_tree, ByteView due_key, std::span<const Bytes> blockers,
                            std::optional<std::uint64_t> wake_at);
// Files a parked entry back into its due index; false when it was not parked.
Result<bool> unpark_due_entry(StateDb& db, Tree due_tree, ByteView due_key);
// Forgets the parking of an entry whose record was written (its filing is then the record's
// own business); true when it was parked.
Result<bool> drop_parking(StateDb& db, Tree due_tree, ByteView due_key);
// Whether the entry is parked.
Result<bool> is_parked(const StateDb& db, Tree due_tree, ByteView due_key);
// Files back every entry of `due_tree` whose wake time is at or before `now`.
Result<void> wake_parked(StateDb& db, Tree due_tree, std::uint64_t now);

// Called by the store after every journaled write of an account or of a meta key: the entries
// waiting for it are filed back as due.
Result<void> unpark_on_write(StateDb& db, Tree written, ByteView key);

// Every parked entry, as (due tree, due key), in key order; for tests and tools.
Result<std::vector<std::pair<Tree, Bytes>>> parked_entries(const StateDb& db);

}  // namespace tesmir::state

TESMIR_JOURNALED_WRITE(&tesmir::state::park_due_entry);
TESMIR_JOURNALED_WRITE(&tesmir::state::unpark_due_entry);
TESMIR_JOURNALED_WRITE(&tesmir::state::drop_parking);
TESMIR_JOURNALED_WRITE(&tesmir::state::wake_parked);

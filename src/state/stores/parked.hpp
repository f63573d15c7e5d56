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
//   'L' ‖ due tree ‖ section  →  the floor of a due index's section (below)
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

// Called by the store after every journaled write: a write of an account or of a governed meta
// key files back the entries waiting for it; an entry filed in a due index with a floor lowers
// the floor when it lies below it.
Result<void> follow_journaled_write(StateDb& db, Tree written, ByteView key, bool removed);

// The floors of the due indexes whose sweeps scan from their earliest entry (the time locks',
// the instruments' per kind and the relics' expiries): no entry of a section (the key bytes
// before the 8-byte time and the 32-byte id) is filed below its floor, so a scan seeks to the
// floor and never steps over the markers the store keeps of the entries removed below it (the
// settled and the parked). A floor is lowered by every entry filed below it, raised only by
// the scan that found the section's first entry; absent, it is 0.
bool has_due_floor(Tree due_tree);
Result<std::uint64_t> due_floor(const StateDb& db, Tree due_tree, ByteView section);
// `first`: the time of the section's first entry at or above its floor; none when it has none.
Result<void> raise_due_floor(StateDb& db, Tree due_tree, ByteView section, std::optional<std::uint64_t> first);

// Every parked entry, as (due tree, due key), in key order; for tests and tools.
Result<std::vector<std::pair<Tree, Bytes>>> parked_entries(const StateDb& db);

}  // namespace tesmir::state

TESMIR_JOURNALED_WRITE(&tesmir::state::park_due_entry);
TESMIR_JOURNALED_WRITE(&tesmir::state::unpark_due_entry);
TESMIR_JOURNALED_WRITE(&tesmir::state::drop_parking);
TESMIR_JOURNALED_WRITE(&tesmir::state::wake_parked);
TESMIR_JOURNALED_WRITE(&tesmir::state::raise_due_floor);

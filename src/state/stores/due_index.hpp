#pragma once
// Indexes that let the sweeps find what is due without walking their record trees. Each is
// a tree of its own, outside the state root (which covers the accounts and the meta tree
// only), written through the journal with the records it follows, so a rollback undoes both
// together. A key is the due time (8 bytes, big-endian) followed by the record's 32-byte id;
// the value is empty. The empty key marks an index as built: a database written before the
// index existed builds it once, from its record tree, at the first sweep that reads it.
#include <cstdint>
#include <optional>
#include <vector>

#include "state/db.hpp"
#include "state/journaled.hpp"

namespace tesmir::state {

struct DueEntry {
  std::uint64_t at = 0;
  Bytes32 id{};
};

Bytes due_key(std::uint64_t at, const Bytes32& id);
Result<void> due_index_put(StateDb& db, Tree index, std::uint64_t at, const Bytes32& id);
Result<void> due_index_remove(StateDb& db, Tree index, std::uint64_t at, const Bytes32& id);
// The entries at or before `now`, in key order; keys of another shape are passed over.
Result<std::vector<DueEntry>> due_index_until(const StateDb& db, Tree index, std::uint64_t now);
// The same for an index with a floor (state/stores/parked.hpp): the scan seeks to the floor
// and raises it to the first entry it meets.
Result<std::vector<DueEntry>> due_index_until_floored(StateDb& db, Tree index, std::uint64_t now);
Result<bool> index_built(const StateDb& db, Tree index);
Result<void> mark_index_built(StateDb& db, Tree index);
// Removes every key of `index` (its mark included) through the journal: what a build cut short
// left goes before the index is built again from its records.
Result<void> clear_index(StateDb& db, Tree index);

// One stored row as a sweep reads it: absent, a record, or a value that does not decode
// (which the sweep passes over). A store failure is an error, never one of these.
template <class R>
struct StoredRow {
  std::optional<R> record;
  bool undecodable = false;
};
template <class Store>
Result<StoredRow<typename Store::Record>> read_row(const StateDb& db, const Bytes32& id) {
  StoredRow<typename Store::Record> out;
  auto raw = Store::get_raw(db, id);
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (!*raw) return out;
  auto rec = Store::Codec::decode(**raw);
  if (rec) out.record = std::move(*rec);
  else out.undecodable = true;
  return out;
}

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::due_index_put);
TESMIR_JOURNALED_WRITE(&tesmir::state::due_index_remove);
TESMIR_JOURNALED_WRITE(&tesmir::state::mark_index_built);
TESMIR_JOURNALED_WRITE(&tesmir::state::clear_index);

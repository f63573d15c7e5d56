#pragma once
// Child-chain records: one namespace per child chain, each record stored as JSON under
// "child:{namespace}:{record id}", indexed by storage time under
// "child_idx:{namespace}:{stored_at}:{record id}", and numbered per namespace by the counter
// "child_seq:{namespace}" in the meta tree (so a rolled-back record gives its number back).
//
// The keys join their parts with ':' and no escaping, so a namespace that itself contained
// ':' would share keys with another namespace ("a:b" + "c" is "a" + "b:c"). Namespaces with
// ':' are therefore refused by every operation here; every other namespace keeps exactly
// the key forms above.
#include <cstdint>
#include <optional>
#include <string_view>

#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/child_chains/child_chain_record.hpp"

namespace tesmir::state {

// Issues the next sequence number of the entry's namespace (its own `sequence` is ignored)
// and writes counter, record and index row, each journaled; call inside the bracket. A new
// index row also counts one more record for its namespace and day, in a counter row of
// `child_index` (outside the state root), so that the daily ceiling reads a counter, not the
// day's rows.
Result<void> append_child_record(StateDb& db, const records::ChildChainRecordEntry& entry);
Result<std::optional<records::ChildChainRecordEntry>> get_child_record(const StateDb& db, std::string_view name_space,
                                                                       std::string_view record_id);
// The number of records of the namespace.
Result<std::uint64_t> scan_child_records(const StateDb& db, std::string_view name_space);
// The number of index rows of the namespace whose storage-time text sorts at or after
// `since` in decimal (the same as numeric order while both have the same number of digits).
Result<std::uint64_t> scan_child_index(const StateDb& db, std::string_view name_space, std::uint64_t since);
// The same answer for a `since` that starts a day (a multiple of 86400), from the day
// counters: the rows of that day and of every later day. A namespace whose counters were
// never kept for the day (rows written before the counters existed) is counted from its rows.
Result<std::uint64_t> count_child_index_since_day(const StateDb& db, std::string_view name_space,
                                                  std::uint64_t day_start);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::append_child_record);

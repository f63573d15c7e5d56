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
#include "state/records/child_chain_record.hpp"

namespace tesmir::state {

// Issues the next sequence number of the entry's namespace (its own `sequence` is ignored)
// and writes counter, record and index row, each journaled; call inside the bracket.
Result<void> append_child_record(StateDb& db, const records::ChildChainRecordEntry& entry);
Result<std::optional<records::ChildChainRecordEntry>> get_child_record(const StateDb& db, std::string_view name_space,
                                                                       std::string_view record_id);
// The number of records of the namespace.
Result<std::uint64_t> scan_child_records(const StateDb& db, std::string_view name_space);
// The number of index rows of the namespace whose storage-time text sorts at or after
// `since` in decimal (the same as numeric order while both have the same number of digits).
Result<std::uint64_t> scan_child_index(const StateDb& db, std::string_view name_space, std::uint64_t since);

}  // namespace tesmir::state

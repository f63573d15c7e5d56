#pragma once
// Ledger entries with the per-promise index of their ids, and the identity index that lists
// per wallet the identity entries written about it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "state/db.hpp"
#include "state/records/ledger_entry.hpp"

namespace tesmir::state {

// Writes the entry and, when it names a promise, appends its id to that promise's index
// (an index row that does not decode is replaced by a list of this id alone).
Result<void> put_ledger_entry(StateDb& db, const records::LedgerEntryRecord& entry);
Result<std::optional<records::LedgerEntryRecord>> get_ledger_entry(const StateDb& db, const Bytes32& entry_id);
// Presence only; the value is not decoded.
Result<bool> has_ledger_entry(const StateDb& db, const Bytes32& entry_id);
Result<std::optional<records::EntryIdList>> get_ledger_promise_index(const StateDb& db, const Bytes32& promise_id);

Result<void> put_promise_chain(StateDb& db, const records::PromiseChainRecord& chain);
Result<std::optional<records::PromiseChainRecord>> get_promise_chain(const StateDb& db, const Bytes32& promise_id);

// Appends an entry id to the wallet's list (duplicates kept). A stored list that cannot be
// read or does not decode is refused rather than restarted: restarting would drop the
// entries already listed, a later revocation among them.
Result<void> append_identity_index(StateDb& db, ByteView wallet, const Bytes32& entry_id);
// The wallet's entries by timestamp, oldest first (list order among equal times); ids whose
// entry is gone are skipped. A missing, unreadable or undecodable list gives no entries.
Result<std::vector<records::LedgerEntryRecord>> list_identity_entries(const StateDb& db, ByteView wallet);

}  // namespace tesmir::state

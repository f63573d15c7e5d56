#pragma once
// Ledger entries with the per-promise index of their ids, and the identity index that lists
// per wallet the identity entries written about it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/instruments/ledger_entry.hpp"
#include "state/records/promises/promise_records.hpp"

namespace tesmir::state {

// Writes the entry and, when it names a promise, appends its id to that promise's index
// (an index row that does not decode is replaced by a list of this id alone).
Result<void> put_ledger_entry(StateDb& db, const records::LedgerEntryRecord& entry);
Result<std::optional<records::LedgerEntryRecord>> get_ledger_entry(const StateDb& db, const Bytes32& entry_id);
// Presence only; the value is not decoded.
Result<bool> has_ledger_entry(const StateDb& db, const Bytes32& entry_id);
Result<std::optional<records::EntryIdList>> get_ledger_promise_index(const StateDb& db, const Bytes32& promise_id);

// The ids an index row lists, for readers that show what the index holds: none when the row
// is absent or does not decode as a list of ids (such a row lists nothing); a row the
// store fails to deliver is its error.
Result<std::optional<records::EntryIdList>> listed_promise_entries(const StateDb& db, const Bytes32& promise_id);
Result<std::optional<records::EntryIdList>> listed_identity_entries(const StateDb& db, ByteView wallet);

Result<void> put_promise_chain(StateDb& db, const records::PromiseChainRecord& chain);
Result<std::optional<records::PromiseChainRecord>> get_promise_chain(const StateDb& db, const Bytes32& promise_id);

// A party's consent under "{lock_id}:{party_type}", the key given whole.
Result<std::optional<records::AxiomConsentRecord>> get_axiom_consent(const StateDb& db, ByteView key);

// Appends an entry id to the wallet's list (duplicates kept). A stored list that cannot be
// read or does not decode is refused rather than restarted: restarting would drop the
// entries already listed, a later revocation among them.
Result<void> append_identity_index(StateDb& db, ByteView wallet, const Bytes32& entry_id);
// The wallet's entries by timestamp, oldest first (list order among equal times); ids whose
// entry is gone are skipped. A missing, unreadable or undecodable list gives no entries.
Result<std::vector<records::LedgerEntryRecord>> list_identity_entries(const StateDb& db, ByteView wallet);

// The identity view of a wallet, built from its latest identity entry.
struct VerifiedIdentity {
  std::string wallet;
  std::string issuer_wallet;  // the entry's author key in lower-case hex
  std::string display_name;   // content member "display"; empty when missing
  std::string badge_code;     // content member "code"; empty when missing
  std::optional<std::string> badge_color;
  std::optional<std::string> issuer_notes;
  std::optional<std::uint64_t> expires_at;  // content member "expires"; absent when missing or 0
  Bytes32 entry_id{};
  Timestamp issued_at = 0;
  bool verified = false;
  friend bool operator==(const VerifiedIdentity&, const VerifiedIdentity&) = default;
};

// None when the wallet has no entries. `verified` holds exactly when the latest entry is an
// "IdentityVerified" entry, it has not expired at `now`, and its author is a verifier the
// registry lists as Active: an entry counts for who wrote it, so one whose author is not
// (or is no longer) an active bonded verifier verifies nothing.
Result<std::optional<VerifiedIdentity>> get_verified_identity(const StateDb& db, ByteView wallet, std::uint64_t now);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::put_ledger_entry);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_promise_chain);
TESMIR_JOURNALED_WRITE(&tesmir::state::append_identity_index);

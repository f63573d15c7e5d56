#pragma once
// What the payment-instrument sweeps find due, without walking the instrument trees: one
// tree outside the state root, written through the journal with the records it follows (so
// a rollback undoes both). A key is a one-byte kind, the due figure (8 bytes, big-endian)
// and the record's 32-byte id; the value is empty. A record is filed under a kind exactly
// while the sweeps could still act on it:
//  - Invoice, Credit: Open, at its expiry;
//  - DepositActive, DepositMatured: in that status, at its maturity (the grace period is
//    governed and read when the sweep runs, so the matured filing keeps the maturity);
//  - ConditionalExpiry: open, at `valid_until`, when a fallback or the oracle sweep settles
//    it ("Void", "Return", "Escrow" or an "OracleTrigger"; any other fallback is never
//    settled by time);
//  - OracleBelow, OracleAbove: open "OracleTrigger" records that can fire (a threshold and a
//    creation price, both non-zero, and a known direction), at the threshold.
// The empty key marks the index as built: a database whose instruments predate it files
// every stored record once, at the first sweep that reads it.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/stores/due_index.hpp"

namespace tesmir::records {
struct InvoiceRecord;
struct CreditRecord;
struct DepositRecord;
struct ConditionalRecord;
}  // namespace tesmir::records

namespace tesmir::state {

enum class InstrumentDue : std::uint8_t {
  Invoice = 1,
  Credit = 2,
  DepositActive = 3,
  DepositMatured = 4,
  ConditionalExpiry = 5,
  OracleBelow = 6,
  OracleAbove = 7,
};

// Moves the filing of one record from what `prior` called for to what `next` calls for
// (either may be absent: a new or a removed record).
Result<void> refile_invoice(StateDb& db, const records::InvoiceRecord* prior, const records::InvoiceRecord* next);
Result<void> refile_credit(StateDb& db, const records::CreditRecord* prior, const records::CreditRecord* next);
Result<void> refile_deposit(StateDb& db, const records::DepositRecord* prior, const records::DepositRecord* next);
Result<void> refile_conditional(StateDb& db, const records::ConditionalRecord* prior,
                                const records::ConditionalRecord* next);
// The same from a conditional's stored bytes (an atomic transition's prior and next values);
// bytes that do not decode file nothing.
Result<void> refile_conditional_bytes(StateDb& db, ByteView prior, ByteView next);

// The filed entries of `kind` whose figure is at or below `until`, in key order. Builds the
// index first when it is not built.
Result<std::vector<DueEntry>> instruments_due(StateDb& db, InstrumentDue kind, std::uint64_t until);
// The filed entries of `kind` whose figure is at or above `from`.
Result<std::vector<DueEntry>> instruments_due_from(StateDb& db, InstrumentDue kind, std::uint64_t from);
// Removes one entry (a filing the sweep found stale).
Result<void> unfile_instrument(StateDb& db, InstrumentDue kind, std::uint64_t at, const Bytes32& id);
// Every entry of the index (the built marker aside), parked ones included, in key order, for
// the tests that compare it with the records.
Result<std::vector<std::pair<InstrumentDue, DueEntry>>> all_instrument_filings(const StateDb& db);
// Sets the filing aside until one of `blockers` is written (state/stores/parked.hpp); a write
// of the record files it again as the record says. Parked filings are among the entries
// above, never among the due ones.
Result<void> park_instrument(StateDb& db, InstrumentDue kind, std::uint64_t at, const Bytes32& id,
                             std::span<const Bytes> blockers);
// Files every stored record when the index is not built yet.
Result<void> build_instrument_index(StateDb& db);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::refile_invoice);
TESMIR_JOURNALED_WRITE(&tesmir::state::refile_credit);
TESMIR_JOURNALED_WRITE(&tesmir::state::refile_deposit);
TESMIR_JOURNALED_WRITE(&tesmir::state::refile_conditional);
TESMIR_JOURNALED_WRITE(&tesmir::state::refile_conditional_bytes);
TESMIR_JOURNALED_WRITE(&tesmir::state::unfile_instrument);
TESMIR_JOURNALED_WRITE(&tesmir::state::build_instrument_index);
TESMIR_JOURNALED_WRITE(&tesmir::state::park_instrument);
// The due reads build their index on first use and file parked rows back, through the journal.
TESMIR_JOURNALED_WRITE(&tesmir::state::instruments_due);
TESMIR_JOURNALED_WRITE(&tesmir::state::instruments_due_from);

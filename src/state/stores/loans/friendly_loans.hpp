#pragma once
// The friendly loans' walks, their governed parameters and float configuration, and the
// index of the times at which an open friendly loan falls due for the sweep: an accepted
// loan at its write-off date (later while forbearance holds it), an offer at the end of its
// acceptance window. The index is a tree of its own outside the state root, kept with every
// write of a friendly loan, so the sweep reads what is due and nothing else.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/loans/friendly_loan.hpp"

namespace tesmir::state {

inline constexpr std::string_view kFriendlyLoanActive = "Active";
inline constexpr std::string_view kFriendlyLoanPending = "PendingAcceptance";

// Every record whose status is exactly "Active" (or "PendingAcceptance"), in key order; a
// row that does not decode ends the walk with Serialization, a store failure with Storage.
Result<std::vector<records::FriendlyLoanRecord>> iter_active_friendly_loans(const StateDb& db);
Result<std::vector<records::FriendlyLoanRecord>> iter_pending_friendly_loans(const StateDb& db);

// A governed parameter in decimal text; absent, not UTF-8 or not a number of the width
// falls back to `fallback`. A store failure is an error.
Result<std::uint64_t> friendly_loan_param(const StateDb& db, std::string_view key, std::uint64_t fallback);
Result<std::uint32_t> friendly_loan_param32(const StateDb& db, std::string_view key, std::uint32_t fallback);

// `friendly_loan_float_address`: none when absent; Serialization when not UTF-8.
Result<std::optional<std::string>> read_friendly_loan_float_address(const StateDb& db);
bool is_float_fronted(const records::FriendlyLoanRecord& loan, const std::optional<std::string>& float_address);
// The float signer of `friendly_loan_float_pubkey`: exactly 32 bytes, else nobody.
Result<std::optional<AccountId>> friendly_loan_float_signer(const StateDb& db);

// The time at which the sweep must look at the record again, or nothing when no time will
// make it due (a final status, an offer never accepted, forbearance without an end).
std::optional<std::uint64_t> friendly_loan_due_at(const records::FriendlyLoanRecord& loan);
// Keeps the index beside a write of the record from `prior` bytes (empty when none) to `next`.
Result<void> refile_friendly_loan(StateDb& db, const Bytes32& id, ByteView prior, ByteView next);
// The store's atomic transition of one loan record with its account deltas
// (StateDb::atomic_transition), the index kept beside it as refile_friendly_loan keeps it.
Result<bool> transition_friendly_loan(StateDb& db, const Bytes32& id, const AtomicTransform& transform,
                                      std::span<const AtomicDelta> deltas);
// The loans due at `now`, ascending by id without repeats (the index is built from the tree
// once, on a database whose loans predate it).
Result<std::vector<Bytes32>> friendly_loans_due(StateDb& db, std::uint64_t now);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::refile_friendly_loan);
TESMIR_JOURNALED_WRITE(&tesmir::state::transition_friendly_loan);
// The due read builds its index on first use, through the journal.
TESMIR_JOURNALED_WRITE(&tesmir::state::friendly_loans_due);

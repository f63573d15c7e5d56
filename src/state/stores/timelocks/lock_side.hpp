#pragma once
// Stores that hang off time locks: sign-of-life records, e-mail claim hashes, executor
// withdrawals, extension offers and requests.
#include <cstdint>
#include <optional>
#include <vector>

#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/promises/promise_records.hpp"
#include "state/records/timelocks/lock_extension.hpp"
#include "state/records/timelocks/sign_of_life.hpp"

namespace tesmir::state {

// Keyed by the lock id text the caller gives.
Result<void> put_sign_of_life(StateDb& db, ByteView key, const records::SignOfLifeRecord& record);
Result<std::optional<records::SignOfLifeRecord>> get_sign_of_life(const StateDb& db, ByteView key);

// The claim hash must be stored as exactly 32 bytes ("corrupt email_claim_hash entry").
Result<std::optional<Bytes32>> get_email_claim_hash(const StateDb& db, const Bytes32& lock_id);
Result<void> put_email_claim_hash(StateDb& db, const Bytes32& lock_id, const Bytes32& claim_hash);
// The locks carrying `claim_hash`, in key order; rows of the wrong lengths are passed over.
// This walks the whole tree; the apply path reads email_locks_with_claim_hash instead.
Result<std::vector<Bytes32>> scan_email_claim_hashes(const StateDb& db, const Bytes32& claim_hash);
// The same ids from the index of claim hashes by value (email_claim_hash_index: the hash, then
// the lock id, outside the state root), which put_email_claim_hash keeps through the journal.
// A database written before the index existed builds it once, here.
Result<std::vector<Bytes32>> email_locks_with_claim_hash(StateDb& db, const Bytes32& claim_hash);

// The trigger recorded for a lock, under the lock's 32 raw id bytes.
Result<std::optional<records::PromiseTriggerRecord>> get_promise_trigger(const StateDb& db, const Bytes32& lock_id);

// Keyed by the 64 lower-case hex characters of the lock id, exactly as given.
Result<std::optional<records::ExecutorWithdrawalRecord>> get_executor_withdrawal(const StateDb& db, ByteView key);
Result<void> put_executor_withdrawal(StateDb& db, ByteView key, const records::ExecutorWithdrawalRecord& record);
// The withdrawals submitted at or after now - 86400 (any status); strict walk of the whole
// tree, the reference for the index below.
Result<std::uint32_t> iter_executor_withdrawals(const StateDb& db, std::uint64_t now);
// The same count from the withdrawals by submission time (executor_withdrawal_submitted: the
// time, order-preserving, then the record's key; outside the state root), which
// put_executor_withdrawal keeps through the journal: only the window's entries are read, each
// held to its record (one missing, undecodable or of another submission time is a Storage
// error). While the index is not built this is the walk.
Result<std::uint32_t> executor_withdrawals_in_rate_window(const StateDb& db, std::uint64_t now);
// Builds the index once from the strict walk, whose error refuses the build.
Result<void> ensure_executor_rate_index(StateDb& db);

Result<std::optional<records::LockExtensionOfferRecord>> get_lock_extension_offer(const StateDb& db,
                                                                                  const Bytes32& lock_id);
Result<void> put_lock_extension_offer(StateDb& db, const records::LockExtensionOfferRecord& offer);

Result<std::optional<records::LockExtensionRequestRecord>> get_lock_extension_request(const StateDb& db,
                                                                                      const Bytes32& lock_id);
Result<void> put_lock_extension_request(StateDb& db, const records::LockExtensionRequestRecord& request);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::put_sign_of_life);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_email_claim_hash);
// A read that builds the claim-hash index once, through the journal, on a database written before it.
TESMIR_JOURNALED_WRITE(&tesmir::state::email_locks_with_claim_hash);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_executor_withdrawal);
TESMIR_JOURNALED_WRITE(&tesmir::state::ensure_executor_rate_index);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_lock_extension_offer);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_lock_extension_request);
TESMIR_STAGED_KIND_READ(&tesmir::state::get_sign_of_life);
TESMIR_STAGED_KIND_READ(&tesmir::state::get_email_claim_hash);
TESMIR_STAGED_KIND_READ(&tesmir::state::scan_email_claim_hashes);

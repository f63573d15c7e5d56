#pragma once
// Conditional payments: one ConditionalRecord per 32-byte id in `conditionals`, a
// position-bearing tree whose writer keeps the account-position index in step.
#include <cstdint>
#include <optional>
#include <vector>

#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/instruments/conditional.hpp"

namespace tesmir::state {

Result<std::optional<records::ConditionalRecord>> get_conditional(const StateDb& db, const Bytes32& id);
Result<void> put_conditional(StateDb& db, const records::ConditionalRecord& record);
// Appends (attestor key, value) to the record's attestations, checking nothing else, and
// returns the changed record; "conditional not found: {id}" when absent.
Result<records::ConditionalRecord> add_conditional_attestation(StateDb& db, const Bytes32& id,
                                                               ByteView attestor_pubkey, std::uint64_t value);
// Sets the status and nothing else (journaling the id first); "conditional not found: {id}".
Result<void> set_conditional_status(StateDb& db, const Bytes32& id, records::ConditionalStatus status);
// The Pending and PartiallyReleased records in key order; undecodable rows are skipped, a
// row the store fails to deliver is "database error".
Result<std::vector<records::ConditionalRecord>> iter_open_conditionals(const StateDb& db);
// The store's atomic transition of one conditional with its account deltas
// (StateDb::atomic_transition), its filings kept beside it as refile_conditional_bytes keeps them.
Result<bool> transition_conditional(StateDb& db, const Bytes32& id, const AtomicTransform& transform,
                                    std::span<const AtomicDelta> deltas);
// Every record in key order, strict: the first row that does not decode fails the walk with
// its serialization error, so the conservation walk never passes a record it could not read.
Result<std::vector<records::ConditionalRecord>> iter_all_conditionals(const StateDb& db);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::put_conditional);
TESMIR_JOURNALED_WRITE(&tesmir::state::add_conditional_attestation);
TESMIR_JOURNALED_WRITE(&tesmir::state::set_conditional_status);
TESMIR_JOURNALED_WRITE(&tesmir::state::transition_conditional);

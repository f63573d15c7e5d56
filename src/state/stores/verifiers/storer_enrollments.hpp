#pragma once
// Storer enrolments: the storers a storage claim registry admits, by their 32-byte key.
#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/node_rewards/storage_lifecycle.hpp"

namespace tesmir::state {

// Presence only: any stored value, however malformed, counts as enrolled.
Result<bool> is_storer_enrolled(const StateDb& db, const Bytes32& id);
Result<void> put_storage_storer_enrollment(StateDb& db, const Bytes32& key, const records::StorerEnrollment& e);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::put_storage_storer_enrollment);

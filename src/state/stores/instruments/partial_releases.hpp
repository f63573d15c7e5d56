#pragma once
// The partial-release history of a lock: one compact JSON array of the releases a
// conditional made from it, under the lock id in hex.
#include "state/db.hpp"
#include "state/journaled.hpp"

namespace tesmir::state {

// Appends one entry (JSON text; anything that does not parse is recorded as null) to the
// lock's history. A stored history that is not an array restarts with this entry.
Result<void> append_partial_release(StateDb& db, const Bytes32& lock_id, ByteView entry);
// A conditional's latest release alone, under its raw id (beside the histories under hex ids).
Result<void> put_latest_partial_release(StateDb& db, const Bytes32& id, ByteView entry);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::append_partial_release);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_latest_partial_release);

#pragma once
// The time-lock side of the state database: the reader of a lock's extension marker (the
// open proposals of the two-party extension protocol).
#include "state/db.hpp"
#include "state/records/lock_extension.hpp"

namespace tesmir::state {

// The open proposals of a lock. No marker: the empty continuation (version 1, this lock,
// both slots empty). A marker that does not decode exactly, or whose version, lock id or
// byte form is not canonical, is refused with a Storage error: it blocks every operation
// that needs it rather than reading as "no proposals".
Result<records::Continuations> read_extension_continuation(const StateDb& db, const Bytes32& lock_id);

}  // namespace tesmir::state

#pragma once
// Trees whose keys and values are formed entirely by their callers: the state database only
// journals and stores the bytes. They hold attestor failures, escalation errors and
// escalations, pending draw requests, badge blackouts, conversion suggestions, loan memos and
// authority grants.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/value.hpp"
#include "state/db.hpp"
#include "state/journaled.hpp"

namespace tesmir::state {

// Store failures of these three surface as the text-free "database error".
Result<void> put_attestor_failure(StateDb& db, ByteView key, ByteView value);
Result<void> put_escalation_error(StateDb& db, ByteView key, ByteView value);
Result<void> put_pending_drawrequest(StateDb& db, ByteView key, ByteView value);
// These carry the store's text.
Result<void> put_badge_blackout(StateDb& db, ByteView key, ByteView value);
Result<void> put_convert_to_suggestion(StateDb& db, const Bytes32& key, ByteView value);

// Every pending draw request in key order: the key as text (invalid UTF-8 replaced by U+FFFD)
// and the value as one JSON value (null when it does not parse). A store failure mid-walk is
// "database error" and nothing is returned.
Result<std::vector<std::pair<std::string, json::Value>>> iter_pending_drawrequests(const StateDb& db);
// A pending draw request carried out: its row removed with its account deltas, together
// (StateDb::atomic_transition); false when the row is gone.
Result<bool> execute_pending_drawrequest(StateDb& db, ByteView key, std::span<const AtomicDelta> deltas);
// A pending draw request that cannot be read dropped: its prior value journaled, then the row
// removed.
Result<void> drop_pending_drawrequest(StateDb& db, ByteView key);

// Loan memos: stored unchanged; a store failure is "database error".
Result<void> put_loan_memo(StateDb& db, ByteView key, ByteView value);

// Escalations: opaque values under caller-chosen keys; store failures are "database error".
Result<void> put_escalation(StateDb& db, ByteView key, ByteView value);
Result<std::optional<Bytes>> get_escalation(const StateDb& db, ByteView key);

// Authority grants: opaque bytes by 32-byte id.
Result<std::optional<Bytes>> get_authority_grant(const StateDb& db, const Bytes32& id);
Result<void> put_authority_grant(StateDb& db, const Bytes32& id, ByteView value);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::put_attestor_failure);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_escalation_error);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_pending_drawrequest);
TESMIR_JOURNALED_WRITE(&tesmir::state::execute_pending_drawrequest);
TESMIR_JOURNALED_WRITE(&tesmir::state::drop_pending_drawrequest);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_badge_blackout);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_convert_to_suggestion);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_loan_memo);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_escalation);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_authority_grant);

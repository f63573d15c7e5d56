#pragma once
// The scheduled promises as the verb and the distribution sweep use them: the row under
// "scheduled_promise:" + id hex, read fail-closed (a present value that does not decode is a
// Storage error naming its key, since reading it as absent would let a new promise overwrite
// value still held), and its filing in scheduled_promise_due under the time of its next
// unpaid window, so the sweep reads only the promises that are due.
#include <cstdint>
#include <optional>
#include <vector>

#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/promises/scheduled_promise.hpp"
#include "state/stores/due_index.hpp"

namespace tesmir::state {

Result<std::optional<records::ScheduledPromiseRecord>> read_scheduled_promise(const StateDb& db,
                                                                             const Bytes32& promise_id);
// The row as a sweep reads it: absent, a record, or undecodable.
Result<StoredRow<records::ScheduledPromiseRecord>> read_scheduled_promise_row(const StateDb& db,
                                                                             const Bytes32& promise_id);

// The time of window `k` of `p`, or none on overflow.
std::optional<std::uint64_t> promise_window_time(const records::ScheduledPromiseRecord& p, std::uint32_t k);
// The time of the first unpaid window, or none when every window is paid or its time
// overflows (such a promise is never due again).
std::optional<std::uint64_t> promise_next_due(const records::ScheduledPromiseRecord& p);

// Writes the row and files it under its next due time.
Result<void> put_filed_scheduled_promise(StateDb& db, const records::ScheduledPromiseRecord& p);
// Moves a promise's filing from `from` (when given) to its next due time as `p` now stands.
Result<void> refile_scheduled_promise(StateDb& db, std::optional<std::uint64_t> from,
                                      const records::ScheduledPromiseRecord& p);
Result<void> unfile_scheduled_promise(StateDb& db, std::uint64_t at, const Bytes32& promise_id);
// The store's atomic transition of one promise's row with its account deltas
// (StateDb::atomic_transition); its filing is the caller's, as the row's next due time says.
Result<bool> transition_scheduled_promise(StateDb& db, const Bytes32& promise_id, const AtomicTransform& transform,
                                          std::span<const AtomicDelta> deltas);

// The filings at or before `now`, in key order; a database whose promises predate the index
// has it built first.
Result<std::vector<DueEntry>> scheduled_promises_due(StateDb& db, std::uint64_t now);
// Every promise id stored, in key order (the reference walk of the sweep).
Result<std::vector<Bytes32>> all_scheduled_promise_ids(const StateDb& db);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::put_filed_scheduled_promise);
TESMIR_JOURNALED_WRITE(&tesmir::state::refile_scheduled_promise);
TESMIR_JOURNALED_WRITE(&tesmir::state::unfile_scheduled_promise);
TESMIR_JOURNALED_WRITE(&tesmir::state::transition_scheduled_promise);
// The due read builds its index on first use, through the journal.
TESMIR_JOURNALED_WRITE(&tesmir::state::scheduled_promises_due);

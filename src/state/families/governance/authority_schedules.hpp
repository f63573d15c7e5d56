#pragma once
// Authority schedules on the apply path: admitting the schedule of a pending object a
// governance verb has just written, withdrawing one with GovernanceCancel, and the authority
// side of the Commons sweep — the proof that every admission was handed out by the counter,
// the proof that every pending object is tracked by a schedule, and the due events run
// through the maturation callback.
//
// The sweep has two passes with one verdict. The reference pass is the literal proof:
// it loads every record the authority index names, reads every key a pending object may
// live under, and sorts the events. The indexed pass (the default) proves the same from the
// side tree the schedule store keeps (stores/authority_schedules.hpp) and a prefix walk of
// the pending-key families; whenever its proof is incomplete or it finds anything wrong it
// runs the reference pass instead, so both end with the same writes and the same error.
// The events themselves run in one list with the proposal events (commons.hpp).
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/journaled.hpp"
#include "state/families/governance/maturation.hpp"
#include "state/records/governance/governance.hpp"

namespace tesmir {
struct GovernanceCancel;
struct Transaction;
namespace records {
struct Account;
}
namespace state {
class StateDb;
struct DueAuthorityEvent;
}  // namespace state
}  // namespace tesmir

namespace tesmir::engine {

class SweepHandle;

Result<void> admit_authority_schedule(state::StateDb& db, std::string_view subject, Timestamp activation_at,
                                      records::ScheduleTarget target, const Bytes32& scheduled_transaction,
                                      std::uint64_t scheduled_action_index);

// GovernanceCancel of an authority schedule (a subject not beginning "proposal:"). `now` is
// the transaction's apply time.
Result<void> cancel_authority_schedule(state::StateDb& db, const records::Account& sender, const Transaction& tx,
                                       const GovernanceCancel& cancel, Timestamp now);

Result<bool> authority_pending_present(const state::StateDb& db, const records::ScheduleTarget& target);

// The order must be below the counter and not seen before; it is then seen.
Result<void> check_admission_provenance(std::uint64_t counter, std::set<std::uint64_t>& seen, std::uint64_t order);

// The maturation callback a due event runs (execute_authority_callback; tests pass another).
using AuthorityCallback = Result<AuthorityCallbackOutcome> (*)(const SweepHandle& sweep, Timestamp now,
                                                               const records::ScheduleTarget& target,
                                                               Timestamp activation_at, Timestamp vertex_ts);

// Runs one due authority event: resolves the schedule at its own activation time.
Result<void> process_authority_event(const SweepHandle& sweep, std::string_view record_key, Timestamp at, Timestamp now,
                                     Timestamp vertex_ts, AuthorityCallback callback = execute_authority_callback);

// The indexed proof of the authority side against `counter`: the schedules due at `now`
// (ordered), or nothing when the side tree cannot vouch for the state and the reference walk
// must decide.
Result<std::optional<std::vector<state::DueAuthorityEvent>>> indexed_authority_events(const state::StateDb& db,
                                                                                      Timestamp now,
                                                                                      std::uint64_t counter);
// The reference walk of the authority side: every record the index names proven against
// `counter` into `seen` (which already holds the orders of the proposals), every pending
// object tracked. Answers the events of every live schedule, due or not. With
// `rebuild_side` the side tree is rebuilt from what it proved, so the indexed proof can vouch
// again from the next transaction on.
Result<std::vector<state::DueAuthorityEvent>> reference_authority_events(const SweepHandle& sweep,
                                                                         std::uint64_t counter,
                                                                         std::set<std::uint64_t>& seen,
                                                                         bool rebuild_side);
// How many times the reference walk of the authority side ran over this store.
std::uint64_t authority_reference_passes(const state::StateDb& db);

}  // namespace tesmir::engine

// The writes of this header a verb may name through its staging handle: each writes through
// the journal of the open bracket only.
TESMIR_JOURNALED_WRITE(&tesmir::engine::admit_authority_schedule);
TESMIR_JOURNALED_WRITE(&tesmir::engine::cancel_authority_schedule);

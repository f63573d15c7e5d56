#pragma once
// The Commons proposal lane shared with the governance family and its sweep: withdrawing a
// proposal through GovernanceCancel, and running the proposal events that are due.
#include "core/result.hpp"
#include "core/types.hpp"
#include "state/engine/verb.hpp"
#include "state/families/governance/authority_schedules.hpp"

namespace tesmir {
struct GovernanceCancel;
namespace state {
class StateDb;
}
}  // namespace tesmir

namespace tesmir::engine {

// A GovernanceCancel whose subject begins "proposal:".
Result<void> withdraw_commons_proposal(const VerbCtx& c, const GovernanceCancel& a);

// The Commons sweep at `now` (the chain time), inside the open bracket: the proposal events
// and the authority events due by then run as one list, oldest first (time, then admission
// order, then kind, the authority kind last, then id), so a later change of a key always
// lands after an earlier one, whichever lane scheduled it. Every admission order, of a
// proposal or of a schedule, is proven unique and handed out by the one counter.
//
// The reference pass loads every indexed proposal and authority record, proves every
// admission order against one set before any event runs, and sorts the events. The indexed
// pass merges the proposal due index with the schedules' side tree; a fault it reads (in an
// authority record, the side tree, or the due proposal it is about to run) sends the sweep to
// the reference pass, which fails it with the same error. So on a store whose admission
// orders are sound both passes end with the same writes. They part on a fault the indexed
// pass has not read yet: it reads a proposal only once the proposal comes due. A bad stored
// order on a proposal not yet due fails the reference pass at the first sweep after it,
// before any event runs, while the indexed pass runs the events due meanwhile (a seat's
// schedule among them) and meets the fault only at the sweep where that proposal comes due,
// which then fails with the same error. `vertex_ts` is passed through to the authority callback.
// It reads through the sweep's view and writes through the sweep's named writes alone.
// Every fallback of the indexed pass to the reference pass is counted with the authority
// reference passes (authority_reference_passes); the walk that builds the due index over the
// stored proposals, on a store that holds proposals and no index yet, is counted here.
enum class CommonsPass : std::uint8_t { Indexed, Reference };
std::uint64_t commons_due_index_builds(const state::StateDb& db);
Result<void> run_commons_sweep(const SweepHandle& sweep, Timestamp now, Timestamp vertex_ts, CommonsPass pass,
                               AuthorityCallback callback = execute_authority_callback);

}  // namespace tesmir::engine

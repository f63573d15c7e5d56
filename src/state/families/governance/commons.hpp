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
// The reference pass loads every indexed proposal and authority record, proves them and
// sorts the events. The indexed pass merges the proposal due index with the schedules' side
// tree; whatever it cannot vouch for sends it to the reference pass, so both end with the
// same writes and the same error. `vertex_ts` is passed through to the authority callback.
enum class CommonsPass : std::uint8_t { Indexed, Reference };
Result<void> run_commons_sweep(state::StateDb& db, Timestamp now, Timestamp vertex_ts, CommonsPass pass,
                               AuthorityCallback callback = execute_authority_callback);

}  // namespace tesmir::engine

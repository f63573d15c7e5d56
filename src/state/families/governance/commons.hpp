#pragma once
// The Commons proposal lane shared with the governance family and its sweep: withdrawing a
// proposal through GovernanceCancel, and running the proposal events that are due.
#include "core/result.hpp"
#include "core/types.hpp"
#include "state/engine/verb.hpp"

namespace tesmir {
struct GovernanceCancel;
namespace state {
class StateDb;
}
}  // namespace tesmir

namespace tesmir::engine {

// A GovernanceCancel whose subject begins "proposal:".
Result<void> withdraw_commons_proposal(const VerbCtx& c, const GovernanceCancel& a);

// Runs every proposal event due at `now`, oldest first (time, then admission order, then
// kind). The indexed pass reads only the due index and the proposals it names; the
// reference pass loads every indexed proposal, proves its admission order and sorts the
// events. Both end with the same writes and the same error.
enum class CommonsPass : std::uint8_t { Indexed, Reference };
Result<void> run_commons_proposal_events(state::StateDb& db, Timestamp now, CommonsPass pass);

}  // namespace tesmir::engine

#pragma once
// The maturation of a scheduled governance change: the one callback the Commons sweep runs
// for a due authority event. A parameter or slot write, a verb switch or a set operation is
// applied and its pending object consumed, or refused and left byte for byte as it was with
// the reason. Refusals are outcomes; errors fail the transaction being applied.
#include <string>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/records/governance/governance.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::engine {

class SweepHandle;

struct AuthorityCallbackOutcome {
  enum class Kind : std::uint8_t { AppliedMeta, AppliedList, Retained };
  Kind kind = Kind::AppliedMeta;
  std::string reason;  // Retained only
  friend bool operator==(const AuthorityCallbackOutcome&, const AuthorityCallbackOutcome&) = default;
};

// `now` is the chain time (the G1 rule), `activation_at` the event's time (every maturity
// comparison and the activation hooks), `vertex_ts` the transaction's own timestamp (the
// founder sunset). It reads through the sweep's view and writes through its named writes.
Result<AuthorityCallbackOutcome> execute_authority_callback(const SweepHandle& sweep, Timestamp now,
                                                            const records::ScheduleTarget& target,
                                                            Timestamp activation_at, Timestamp vertex_ts);

}  // namespace tesmir::engine

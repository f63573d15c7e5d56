#pragma once
// The claim window of a parked reward: 30 days from its attribution, or for a node reward the
// later of 365 days from attribution and 365 days from its operator's last heartbeat.
#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::records {
struct PendingReward;
}
namespace tesmir::state {
class StateDb;
}

namespace tesmir::engine {

Result<Timestamp> reward_claim_deadline(const state::StateDb& db, const records::PendingReward& reward);

}  // namespace tesmir::engine

#pragma once
// The operator enrolment family's services beside its verbs: the bond floor's default and the
// sweep of the genesis seat's matured release locks into the node-rewards pool.
#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::engine {

class SweepHandle;

inline constexpr Balance kDefaultEnrollmentBondFloor = 1'000'000'000;  // 1,000 QV

// Claims every pending lock of the seat whose unlock time has come, in lock-id order,
// crediting each lock's amount to the pool in the same step that marks it claimed. Under the
// engine's full walks the candidates come from a walk of every readable lock (the reference).
Result<void> sweep_matured_node_rewards_locks(const SweepHandle& s, Timestamp now);

}  // namespace tesmir::engine

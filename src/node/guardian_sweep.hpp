#pragma once
// The guardian transition sweep and the humanity-stake tick: node-local passes over the
// stored sign-of-life records, timed by the last rotated epoch day, never by the wall clock.
// The statuses they write are a view for queries; consensus derives a lock's phase itself.
#include <cstdint>

#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::engine {
class StateEngine;
}

namespace tesmir::node {

// The halt brake as the sweeps ask it: true when a recorded halt covers `now`, and also when
// the halt record cannot be read (logged at error level: a brake nobody can read is pulled).
bool sweep_halted(const engine::StateEngine& engine, Timestamp now);

// One guardian pass: the number of records written (and flushed), or the error that ended
// the pass. Logs its per-record events and, when it wrote, the per-pass line.
Result<std::uint32_t> guardian_transition_pass(engine::StateEngine& engine);
// The pass as the task runs it: an error becomes the pass's warning.
void run_guardian_pass(engine::StateEngine& engine);

// The genesis-7 humanity-stake placeholder: asks the brake and reads the pool key; writes
// nothing.
void humanity_stake_tick(engine::StateEngine& engine);

}  // namespace tesmir::node

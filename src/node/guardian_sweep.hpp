#pragma once
// The guardian transition sweep and the humanity-stake tick: node-local passes over the
// stored sign-of-life records, timed by the last rotated epoch day, never by the wall clock.
// The statuses they write are a view for queries; consensus derives a lock's phase itself.
//
// A pass reads every record of its tree, so at the node's stop it ends early: it looks at the
// stop at every row it scans and before every record it writes. What it wrote by then stays,
// unflushed (the stop's own flush follows); what it did not reach waits for the next start.
#include <atomic>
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

// What a pass that looks at a stop came to.
struct SweepPass {
  std::uint32_t written = 0;
  bool stopped = false;  // the stop ended it before its end; nothing flushed, no per-pass line
};

// One guardian pass: the number of records written (and flushed), or the error that ended
// the pass. Logs its per-record events and, when it wrote, the per-pass line.
Result<std::uint32_t> guardian_transition_pass(engine::StateEngine& engine);
// The same pass, ended early once `stop` is raised.
Result<SweepPass> guardian_transition_pass(engine::StateEngine& engine, const std::atomic<bool>* stop);
// The pass as the task runs it: an error becomes the pass's warning. False when the stop
// ended it.
bool run_guardian_pass(engine::StateEngine& engine, const std::atomic<bool>* stop = nullptr);

// The genesis-7 humanity-stake placeholder: asks the brake and reads the pool key; writes
// nothing.
void humanity_stake_tick(engine::StateEngine& engine);

}  // namespace tesmir::node

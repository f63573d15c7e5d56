#pragma once
// The node's periodic background sweeps and the stretch of the main task that starts them:
// the sweep intervals are read and logged, then the humanity-stake tick, the guardian
// transition sweep, the promise-chain anchor sweep, the supply auditor and (when outbound
// traffic is allowed) the advisory version check are started in that order, each followed by
// its start message. Every task is detached.
#include <memory>

#include "node/cli.hpp"
#include "node/sweep_settings.hpp"

namespace tesmir::node {

class LedgerEngine;
class Runtime;

void spawn_humanity_stake_tick(Runtime& rt, std::shared_ptr<LedgerEngine> engine, std::uint64_t period_seconds);
void spawn_guardian_sweep(Runtime& rt, std::shared_ptr<LedgerEngine> engine, std::uint64_t period_seconds);
void spawn_promise_chain_anchor_sweep(Runtime& rt, std::shared_ptr<LedgerEngine> engine,
                                      std::uint64_t period_seconds);

// Returns the intervals it read (their values as read; the tasks get usable periods).
SweepIntervals start_background_tasks(Runtime& rt, const std::shared_ptr<LedgerEngine>& engine, const Args& args);

}  // namespace tesmir::node

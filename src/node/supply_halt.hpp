#pragma once
// The supply-halt latch of the node's engine: false at start, set once (by the supply auditor,
// by a failed rollback in the engine or by a commit the apply loop cannot vouch for), never
// cleared while the engine lives and never stored. It is the engine's own latch, so a set latch
// stops the engine's admission too; another engine in the same process has its own.
#include <memory>

#include "state/engine/latches.hpp"

namespace tesmir::node {

class LedgerEngine;

bool supply_halt_latched(const engine::EngineLatches& latches);
// Sets the latch; true when this call was the one that set it.
bool latch_supply_halt(engine::EngineLatches& latches);

// The flags of the node's engine, for the tasks that read or set them.
engine::EngineLatches& engine_latches(LedgerEngine& engine);
std::shared_ptr<engine::EngineLatches> shared_engine_latches(LedgerEngine& engine);

}  // namespace tesmir::node

#pragma once
// The process-wide supply-halt latch: false at start, set once (by the supply auditor or by
// a failed rollback in the engine), never cleared while the process lives and never stored.
// It is the engine's own latch, so a set latch stops the engine's admission too.
namespace tesmir::node {

bool supply_halt_latched();
// Sets the latch; true when this call was the one that set it.
bool latch_supply_halt();

}  // namespace tesmir::node

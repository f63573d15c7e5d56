#include "node/supply_halt.hpp"

#include "node/ledger_engine.hpp"
#include "state/engine/engine.hpp"

namespace tesmir::node {

bool supply_halt_latched(const engine::EngineLatches& latches) {
  return latches.apply_latched.load(std::memory_order_acquire);
}
bool latch_supply_halt(engine::EngineLatches& latches) {
  return !latches.apply_latched.exchange(true, std::memory_order_acq_rel);
}

engine::EngineLatches& engine_latches(LedgerEngine& engine) { return state_engine(engine).latches(); }
std::shared_ptr<engine::EngineLatches> shared_engine_latches(LedgerEngine& engine) {
  return state_engine(engine).shared_latches();
}

}  // namespace tesmir::node

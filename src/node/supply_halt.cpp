#include "node/supply_halt.hpp"

#include "state/engine/engine.hpp"

namespace tesmir::node {

bool supply_halt_latched() { return engine::apply_latched().load(std::memory_order_acquire); }
bool latch_supply_halt() { return !engine::apply_latched().exchange(true, std::memory_order_acq_rel); }

}  // namespace tesmir::node

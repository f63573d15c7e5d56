#pragma once
// The process-wide supply-halt latch: false at start, set once (by the supply auditor or
// by a failed rollback), never cleared while the process lives and never stored.
#include <atomic>

namespace tesmir::node {

namespace detail {
inline std::atomic<bool> g_supply_halt_latched{false};
}

inline bool supply_halt_latched() { return detail::g_supply_halt_latched.load(std::memory_order_acquire); }
// Sets the latch; true when this call was the one that set it.
inline bool latch_supply_halt() { return !detail::g_supply_halt_latched.exchange(true, std::memory_order_acq_rel); }

}  // namespace tesmir::node

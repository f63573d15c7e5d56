#pragma once
// The engine's one-byte flags: each set atomically, never cleared while the engine lives, and
// read from other tasks (the health report, the apply loop, the node's background tasks),
// which hold them through `StateEngine::shared_latches`. Never stored: an engine built again
// over the same store starts with none raised, and two engines in one process, as tests and
// benches build them, share nothing.
#include <atomic>
#include <cstdint>

namespace tesmir::engine {

struct EngineLatches {
  // A sweep whose failure is tolerated failed and the transaction went on. Only what a sweep
  // did: a failure of this node's own store is the store's health (state/store_health.hpp).
  std::atomic<bool> sweep_pass_failed{false};
  // `required_pow_difficulty` had to cut a derived difficulty down to the ceiling.
  std::atomic<bool> pow_ceiling_clamp_bound{false};
  // The supply halt: a rollback or a commit that failed, or a supply invariant the auditor
  // found violated. While it is set every transaction is refused.
  std::atomic<bool> apply_latched{false};
};

}  // namespace tesmir::engine

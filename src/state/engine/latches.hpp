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
  // A sweep whose failure is tolerated failed and the transaction went on, or a failure of this
  // node's own store refused a transaction on the apply path (the transaction's pass was not
  // made; it comes back by back-fill).
  std::atomic<bool> sweep_pass_failed{false};
  // `required_pow_difficulty` had to cut a derived difficulty down to the ceiling.
  std::atomic<bool> pow_ceiling_clamp_bound{false};
  // The supply halt: a rollback or a commit that failed, or a supply invariant the auditor
  // found violated. While it is set every transaction is refused.
  std::atomic<bool> apply_latched{false};
  // Not a flag: the transactions refused in a row for failures of this node's own store, back
  // to 0 when one applies. The first of a run is logged once, so a store that keeps failing
  // says so without a line for every retry.
  std::atomic<std::uint64_t> store_fault_refusals_in_a_row{0};
};

}  // namespace tesmir::engine

#pragma once
// What the namespace verbs expose beside their rows: the message an applicant signs and the
// promotion sweep, for the tests and tools that need them.
#include <cstddef>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/families/child_chains/namespace_registry.hpp"

namespace tesmir {
struct ChildChainRegister;
}
namespace tesmir::state {
class StateDb;
}

namespace tesmir::engine {

class SweepHandle;

// BLAKE3 over the chain's parameters root (zeros when absent or not 32 bytes), then
// "child_chain_register" and the ten signed values, each preceded by its length; a store error
// reading the root is returned.
Result<Bytes32> namespace_application_digest(const state::StateDb& db, const ChildChainRegister& a);

struct PromotionSweep {
  std::size_t promoted = 0;
  std::size_t expunged = 0;
  std::size_t still_pending = 0;
};
// Promotes at most 16 pending applications whose bond still qualifies, in array order. An
// application kept pending is logged once per reason on the sweep's engine.
Result<PromotionSweep> sweep_namespace_promotions(const SweepHandle& s, Timestamp now,
                                                  RegistryRead read = RegistryRead::Derived);

}  // namespace tesmir::engine

#pragma once
// What the group family's sources share, written once for the folder. Only this folder's
// sources include it.
#include "core/types.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/verb.hpp"

namespace tesmir::engine::groups_detail {

// The chain domain a group authorization signs over: the engine's genesis parameters root, or
// zero (as the engine gives it, and without an engine).
inline Bytes32 chain_domain(const VerbCtx& c) {
  return c.engine ? c.engine->genesis_params_root_or_zero() : Bytes32{};
}

}  // namespace tesmir::engine::groups_detail

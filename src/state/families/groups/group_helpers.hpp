#pragma once
// What the group family's sources share, written once for the folder. Only this folder's
// sources include it.
#include "core/result.hpp"
#include "core/types.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/services.hpp"
#include "state/engine/verb.hpp"

namespace tesmir::engine::groups_detail {

// The chain domain a group authorization signs over: the genesis parameters root as the
// transaction's view reads it, or the store's error.
inline Result<Bytes32> chain_domain(const VerbCtx& c) { return c.view.read<&genesis_params_root>(); }

}  // namespace tesmir::engine::groups_detail

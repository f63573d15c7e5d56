#pragma once
// Writes what the actions of a transaction staged, kind by kind in the order of
// pending_kinds.inc, each through its journaled writer; a staged kind no row writes fails
// the transaction.
#include "core/result.hpp"
#include "core/types.hpp"
#include "state/engine/verb.hpp"

namespace tesmir::engine {

Result<void> write_pending_records(state::StateDb& db, const Staging& staging, Timestamp chain_time);

}  // namespace tesmir::engine

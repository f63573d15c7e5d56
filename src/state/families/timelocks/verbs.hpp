#pragma once
// What the time-lock verbs share beyond their binding rows.
#include <cstdint>

#include "core/types.hpp"

namespace tesmir::engine {

// The id of the lock an action creates: the transaction id for the first action, else
// BLAKE3 of the transaction id and the action index (u32 little-endian), so that every lock
// of a transaction has its own id.
Bytes32 time_lock_id(const TxId& tx_id, std::uint32_t action_index);

}  // namespace tesmir::engine

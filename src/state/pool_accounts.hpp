#pragma once
// The two protocol pool accounts (node rewards and storage), which hold value on the
// protocol's behalf although no key signs for them, and the one reading of the rule that an
// account whose single key is non-empty and all zero bytes can never release what it is
// credited. The store's atomic transitions and the verb families share this reading.
#include "core/types.hpp"

namespace tesmir::records {
struct Account;
}

namespace tesmir::state {

// BLAKE3 of "tesmir:node_rewards_pool:v1" and of "tesmir:storage_pool:v1" (no terminator).
const AccountId& node_rewards_pool_account();
const AccountId& storage_pool_account();
bool is_protocol_pool_account(const AccountId& id);

// True when value credited to `account` could never leave it: a single key of one or more
// bytes that are all zero, on an account that is not a protocol pool. An empty key (an
// account opened by receipt, not yet claimed by its owner) is releasable.
bool is_unreleasable_destination(const records::Account& account);

}  // namespace tesmir::state

#pragma once
// The Type-K sends read through the account-position index, decoded as they are fetched.
#include <vector>

#include "state/db.hpp"
#include "state/records/accounts/type_k.hpp"

namespace tesmir::state {

// The account's Type-K sends that are still pending, in key order.
Result<std::vector<records::TypeKRecord>> read_pending_type_k_positions(const StateDb& db, const AccountId& account,
                                                                       PositionReadBudget& budget);

}  // namespace tesmir::state

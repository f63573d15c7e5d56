#pragma once
// Reads of the account-position index that decode what they fetch.
#include <vector>

#include "state/db.hpp"
#include "state/records/accounts/type_k.hpp"

namespace tesmir::state {

// The account's Type-K sends that are still pending, in key order.
Result<std::vector<records::TypeKRecord>> read_pending_type_k_positions(const StateDb& db, const AccountId& account,
                                                                       PositionReadBudget& budget);

}  // namespace tesmir::state

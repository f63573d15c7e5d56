#pragma once
// The governed number of evaluations an account's birth asks for, read fresh at every call.
#include <cstdint>

#include "core/result.hpp"

namespace tesmir::state {

class StateDb;

// The value of the slot `reserved::account_birth_evals` while it is claimed for it, capped at
// 64; 0 while the slot is unclaimed, claimed for another purpose or dormant.
Result<std::uint64_t> account_birth_evals(const StateDb& db);

}  // namespace tesmir::state

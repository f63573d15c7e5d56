#pragma once
// When the version-1 loan rules opened: the meta value `loan_rules_v1_opened_at`, a JSON
// timestamp written once by the latch that opens them.
#include <cstdint>
#include <optional>

#include "core/result.hpp"

namespace tesmir::state {

class StateDb;

// None while the rules have not opened; a present value that is not a timestamp is refused,
// never read as "not opened".
Result<std::optional<std::uint64_t>> read_loan_rules_opened_at(const StateDb& db);

}  // namespace tesmir::state

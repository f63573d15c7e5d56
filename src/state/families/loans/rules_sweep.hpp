#pragma once
// The chain's own loan servicer, once a day: interest since the last settlement, what is
// due taken from the borrower for the creditor, a v1 loan's schedule followed into default,
// collateral seized or returned, and paid-off loans closed. A loan without rules settles by
// the `stages` list of its document.
#include <cstdint>

#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::engine {

class SweepHandle;

// One pass over the `loans` tree in key order; the number of loans settled. Each step
// writes only its own loan row (and accounts and side records), so the pass walks the tree
// as it stands; with the engine's reference switch (`sweep_full_walks`) it works on a copy
// of the whole tree taken first, which must produce the same writes.
Result<std::uint32_t> sweep_loan_rules(const SweepHandle& engine, Timestamp now, std::uint64_t min_settlement);

}  // namespace tesmir::engine

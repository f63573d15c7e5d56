#pragma once
// The time-lock reads and writes genesis makes. A lock bears account positions, so its
// write holds the position writer from the journal entry to the index update, as every
// writer of position-bearing records does.
#include <optional>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/db.hpp"
#include "state/records/timelock.hpp"

namespace tesmir::genesis {

Result<std::optional<records::TimeLockContract>> get_timelock(const state::StateDb& db, const Bytes32& id);
Result<void> put_timelock(state::StateDb& db, const records::TimeLockContract& lock);
// The number of rows in `accounts`, read directly from the tree.
Result<std::uint64_t> account_entry_count(const state::StateDb& db);

}  // namespace tesmir::genesis

#pragma once
// The named records of the manifest as stored state, and the lock summaries that make the
// genesis locks visible in the state root: protocol membership sets (the founder's key as
// their one, removable, bootstrap member), role accounts (balance 0, founded under the
// founder's key or a membership set), office relics (sealed, Locked, non-revocable,
// unbacked, outliving the century they are authored for), and per-account counts and
// totals of the live locks each account sends and receives.
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/types.hpp"
#include "genesis/params.hpp"
#include "state/db.hpp"

namespace tesmir::genesis {

// BLAKE3 of "tesmir:group:{name}:v1", "tesmir:account:{name}:v1", "tesmir:relic:{name}:v1".
Bytes32 genesis_group_id(std::string_view name);
AccountId genesis_role_account_id(std::string_view name);
Bytes32 genesis_relic_id(std::string_view name);

// "one hundred years and one day": 36,525.25 days.
inline constexpr std::uint64_t OFFICE_RELIC_EXPIRY_FLOOR_SECONDS = 3'155'781'600;

Result<void> write_timelock_summary_counters(state::StateDb& db);
Result<void> seed_protocol_membership_sets(state::StateDb& db, const GenesisParams& p);
Result<void> seed_genesis_accounts(state::StateDb& db, const GenesisParams& p);
Result<void> seed_office_relics(state::StateDb& db, const GenesisParams& p);

}  // namespace tesmir::genesis

#pragma once
// The Model A allocation as ordinary records: one account per seat, pool owner and stake
// owner, one time lock per pool tranche and per stake. Every lock is addressed by its owner
// to itself. The writes run in two parts, with the disabled verbs seeded between them.
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "genesis/params.hpp"
#include "state/db.hpp"
#include "state/records/account.hpp"
#include "state/records/timelocks/timelock.hpp"

namespace tesmir::genesis {

// The account genesis writes for a key: single signature on the key's bytes as held.
records::Account genesis_account(std::span<const std::uint8_t> owner_key, Balance balance, Timestamp genesis_timestamp);
records::TimeLockContract genesis_lock(const Bytes32& id, std::span<const std::uint8_t> owner_key, Balance amount,
                                       Timestamp unlock_at, std::string memo, Timestamp genesis_timestamp);

// A1 public-sale residual, A2 treasury and its releases, A3 node rewards and its releases,
// A4 the node-rewards pool account and the seat row.
Result<void> write_allocation_first(state::StateDb& db, const GenesisParams& p);
// A5 to A17: the stakes, the keyed seats, the op-cap cascades and the VENTURES path.
Result<void> write_allocation_second(state::StateDb& db, const GenesisParams& p);

Result<void> write_bucket_seat(state::StateDb& db, std::span<const std::uint8_t> owner_key, Balance amount,
                               std::string_view bucket, Timestamp genesis_timestamp);

}  // namespace tesmir::genesis

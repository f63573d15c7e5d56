#pragma once
// The sealed bands of vertex-timestamp admission and the governed gate of the heartbeat rail,
// read fresh from the meta tree at every call. A present but unreadable band is refused, never
// read as absent or as a default; the defaults apply only to an absent key.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir {
struct Transaction;
}  // namespace tesmir

namespace tesmir::state {

class StateDb;

// A 4-byte little-endian band; absent only on a database not yet given its genesis.
Result<std::optional<std::uint32_t>> read_sealed_admission_band(const StateDb& db, std::string_view key);
// 300 when absent.
Result<std::uint32_t> max_future_skew_seconds(const StateDb& db);
// Whether the heartbeat rail's activation slot is claimed for it, set and reached at `now`.
Result<bool> heartbeat_rail_active(const StateDb& db, Timestamp now);
// The newest timestamp among the stored parents of `tx`, its own when none is stored.
Result<Timestamp> newest_parent_timestamp(const StateDb& db, const Transaction& tx);

}  // namespace tesmir::state

#pragma once
// The relic records and their two indexes: `relic_holder_index` (holder text ‖ ":" ‖ relic
// id → relic id; ":" is no Base58 character, so one holder's keys are exactly one prefix) and
// `relic_expiry_index` (expiry as 8 big-endian bytes ‖ relic id, empty value, so the sweep
// meets relics in expiry order). Every write is journaled first.
#include <optional>
#include <string_view>
#include <vector>

#include "state/db.hpp"
#include "state/records/relic.hpp"

namespace tesmir::state {

// An unreadable stored value is a Storage error with the JSON reader's text.
Result<std::optional<records::RelicRecord>> get_relic(const StateDb& db, const Bytes32& relic_id);
// Writes the record and brings both indexes in step with it; entries under a former holder
// or a former expiry are the caller's to remove.
Result<void> put_relic(StateDb& db, const records::RelicRecord& relic);
Result<void> unindex_relic_holder(StateDb& db, std::string_view holder, const Bytes32& relic_id);
Result<std::vector<records::RelicRecord>> relics_by_holder(const StateDb& db, std::string_view holder);

}  // namespace tesmir::state

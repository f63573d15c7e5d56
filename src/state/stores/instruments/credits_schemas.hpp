#pragma once
// Credit lines by their 32-byte ids, and asset locks: a 32-byte marker per locked asset, set
// when a binding offer is armed and cleared when it closes.
#include <cstdint>
#include <functional>
#include <optional>

#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/instruments/credit.hpp"

namespace tesmir::state {

Result<std::optional<records::CreditRecord>> get_credit(const StateDb& db, const Bytes32& credit_id);
Result<void> put_credit(StateDb& db, const records::CreditRecord& credit);
// Strict walk in key order: a row that cannot be read or decoded ends it with its error.
Result<void> walk_credits(const StateDb& db, const std::function<bool(records::CreditRecord&&)>& visit);
// Sets the status and nothing else; "credit not found: {id}" when absent (the id is
// journaled first, so a rollback of the bracket is harmless either way).
Result<void> update_credit(StateDb& db, const Bytes32& credit_id, records::CreditStatus status);
// Adds a draw to the drawn and outstanding amounts (an overflow writes nothing) and marks
// the credit Exhausted once the drawn amount reaches its ceiling.
Result<records::CreditRecord> accumulate_credit_draw(StateDb& db, const Bytes32& credit_id,
                                                     std::uint64_t amount_velkins);

Result<void> put_asset_lock(StateDb& db, const Bytes32& key, const Bytes32& value);
Result<void> remove_asset_lock(StateDb& db, const Bytes32& key);
Result<bool> has_asset_lock(const StateDb& db, const Bytes32& key);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::put_credit);
TESMIR_JOURNALED_WRITE(&tesmir::state::update_credit);
TESMIR_JOURNALED_WRITE(&tesmir::state::accumulate_credit_draw);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_asset_lock);
TESMIR_JOURNALED_WRITE(&tesmir::state::remove_asset_lock);

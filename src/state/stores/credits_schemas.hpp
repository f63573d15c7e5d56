#pragma once
// Asset locks: a 32-byte marker per locked asset, set when a binding offer is armed and
// cleared when it closes.
#include "state/db.hpp"

namespace tesmir::state {

Result<void> put_asset_lock(StateDb& db, const Bytes32& key, const Bytes32& value);
Result<void> remove_asset_lock(StateDb& db, const Bytes32& key);
Result<bool> has_asset_lock(const StateDb& db, const Bytes32& key);

}  // namespace tesmir::state

/*
 * Keeps one raw 32-byte value per 32-byte key in the asset_locks tree through a shared typed
 * store. Whether an asset is locked depends on the key's presence alone; the value is not read
 * back here.
 */
#include "state/stores/credits_schemas.hpp"

#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using namespace stores;
struct AssetLockSpec : SpecDefaults {
  static constexpr Tree tree = Tree::asset_locks;
  using Codec = RawCodec;
};
using AssetLocks = IdStore<AssetLockSpec>;
}  // namespace

Result<void> put_asset_lock(StateDb& db, const Bytes32& key, const Bytes32& value) {
  return AssetLocks::put(db, key, Bytes(value.begin(), value.end()));
}
Result<void> remove_asset_lock(StateDb& db, const Bytes32& key) { return AssetLocks::remove(db, key); }
Result<bool> has_asset_lock(const StateDb& db, const Bytes32& key) { return AssetLocks::contains(db, key); }

}  // namespace tesmir::state

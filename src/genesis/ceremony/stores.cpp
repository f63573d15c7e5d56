/*
 * Reads and writes single time locks through a typed store over their own tree, and counts account
 * rows by walking the raw tree.
 */
#include "genesis/ceremony/stores.hpp"

#include "state/stores/typed_store.hpp"

namespace tesmir::genesis {

namespace {

struct TimelockSpec : state::stores::SpecDefaults {
  static constexpr state::Tree tree = state::Tree::timelocks;
  using Codec = state::stores::BinaryCodec<records::TimeLockContract>;
  static constexpr bool positional = true;
};
using TimelockStore = state::stores::IdStore<TimelockSpec>;

}  // namespace

Result<std::optional<records::TimeLockContract>> get_timelock(const state::StateDb& db, const Bytes32& id) {
  return TimelockStore::get(db, id);
}

Result<void> put_timelock(state::StateDb& db, const records::TimeLockContract& lock) {
  return TimelockStore::put(db, lock.id.bytes, lock);
}

Result<std::uint64_t> account_entry_count(const state::StateDb& db) {
  std::uint64_t n = 0;
  // The empty prefix matches every row, and returning true keeps the scan going to the end, so the
  // cost grows with the number of accounts; nothing is decoded.
  auto r = db.scan_prefix(state::Tree::accounts, {}, [&](state::ByteView, state::ByteView) {
    ++n;
    return true;
  });
  if (!r) return fail(r.error());
  return n;
}

}  // namespace tesmir::genesis

/*
 * Stores credit lines as binary records and asset locks as raw bytes, in two separate trees.
 * Credit writes go through Credits, which pairs the plain store with refile_credit, so a credit's
 * expiry filing follows its status; asset locks have no filings and use the plain store.
 */
#include "state/stores/instruments/credits_schemas.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "core/result.hpp"
#include "state/db_trees.hpp"
#include "state/store_texts.hpp"
#include "state/stores/instruments/instrument_due.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using stores::BinaryCodec;
using stores::Filed;
using stores::IdStore;
using stores::RawCodec;
using stores::TreeSpec;
using stores::read_modify_write;
using stores::update_record;
using PlainCredits = IdStore<TreeSpec<Tree::credits, BinaryCodec<records::CreditRecord>>>;

using Credits = Filed<PlainCredits, &refile_credit>;
using AssetLocks = IdStore<TreeSpec<Tree::asset_locks, RawCodec>>;
}  // namespace

Result<std::optional<records::CreditRecord>> get_credit(const StateDb& db, const Bytes32& credit_id) {
  return Credits::get(db, credit_id);
}
Result<void> put_credit(StateDb& db, const records::CreditRecord& credit) {
  return Credits::put(db, credit.credit_id, credit);
}

Result<void> walk_credits(const StateDb& db, const std::function<bool(records::CreditRecord&&)>& visit) {
  // The key is dropped because the record carries its own id; the visitor's answer is passed on,
  // so false stops the walk.
  return Credits::walk(db, {}, [&](ByteView, records::CreditRecord&& c) { return visit(std::move(c)); });
}

Result<void> update_credit(StateDb& db, const Bytes32& credit_id, records::CreditStatus status) {
  return update_record<Credits>(db, credit_id, "credit", [&](records::CreditRecord& c) {
    c.status = status;
    return Result<void>{};
  });
}

Result<records::CreditRecord> accumulate_credit_draw(StateDb& db, const Bytes32& credit_id,
                                                     std::uint64_t amount_velkins) {
  return read_modify_write<Credits>(db, credit_id, "credit", false, [&](records::CreditRecord& c) -> Result<void> {
    // Written as a subtraction so the test itself cannot wrap: with UINT64_MAX - 5 drawn, a draw
    // of 5 passes and one of 6 fails. Both amounts are tested before either is changed.
    if (c.drawn_velkins > UINT64_MAX - amount_velkins)
      return fail(
          TesmirError::ArithmeticOverflow(state::store_message<state::StoreText::CreditDrawnVelkinsAccumulation>()));
    if (c.outstanding_velkins > UINT64_MAX - amount_velkins)
      return fail(TesmirError::ArithmeticOverflow(
          state::store_message<state::StoreText::CreditOutstandingVelkinsAccumulation>()));
    c.drawn_velkins += amount_velkins;
    c.outstanding_velkins += amount_velkins;
    // The draw is not cut to the ceiling: with a ceiling of 100 and 70 drawn, a draw of 40 stores
    // 110 and Exhausted. An Exhausted credit is no longer Open, so it also loses its expiry
    // filing.
    if (c.drawn_velkins >= c.ceiling_velkins) c.status = records::CreditStatus::Exhausted;
    return {};
  });
}

Result<void> put_asset_lock(StateDb& db, const Bytes32& key, const Bytes32& value) {
  return AssetLocks::put(db, key, Bytes(value.begin(), value.end()));
}
Result<void> remove_asset_lock(StateDb& db, const Bytes32& key) { return AssetLocks::remove(db, key); }
Result<bool> has_asset_lock(const StateDb& db, const Bytes32& key) { return AssetLocks::contains(db, key); }

}  // namespace tesmir::state

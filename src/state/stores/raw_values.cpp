/*
 * Writes and reads rows whose values are kept as the bytes the caller gives, without checking
 * their form. Each function binds one tree to the shared journaled store and passes key and value
 * through. Pending draw requests have more to them: they are read back as JSON, and a row leaves
 * either together with account deltas or by a plain drop.
 */
#include "state/stores/raw_values.hpp"

#include "core/result.hpp"
#include "state/db_trees.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using stores::JournaledStore;
using stores::RawCodec;
using stores::Refusal;
using stores::TreeSpec;
using stores::text_of;
using stores::utf8_lossy;
// Names the store of one tree. A tree that is both written and read here must be given the same
// Refusal in both places, as escalations and pending draw requests are, or its failures would be
// reported in two ways.
template <Tree T, Refusal OnStore = Refusal::Storage>
using Raw = JournaledStore<TreeSpec<T, RawCodec, OnStore>>;

// The store is named by the caller because it cannot be deduced from the arguments. The value is
// copied into its own Bytes, the form the raw codec's store takes.
template <class Store>
Result<void> put_raw(StateDb& db, ByteView key, ByteView value) {
  return Store::put(db, key, Bytes(value.begin(), value.end()));
}
}  // namespace

Result<void> put_attestor_failure(StateDb& db, ByteView key, ByteView value) {
  return put_raw<Raw<Tree::attestor_failures, Refusal::DatabaseError>>(db, key, value);
}
Result<void> put_escalation_error(StateDb& db, ByteView key, ByteView value) {
  return put_raw<Raw<Tree::escalation_errors, Refusal::DatabaseError>>(db, key, value);
}
Result<void> put_pending_drawrequest(StateDb& db, ByteView key, ByteView value) {
  return put_raw<Raw<Tree::pending_drawrequests, Refusal::DatabaseError>>(db, key, value);
}
Result<void> put_badge_blackout(StateDb& db, ByteView key, ByteView value) {
  return put_raw<Raw<Tree::badge_blackouts>>(db, key, value);
}
Result<void> put_convert_to_suggestion(StateDb& db, const Bytes32& key, ByteView value) {
  return put_raw<Raw<Tree::convert_to_suggestion>>(db, key, value);
}

// Lists the whole tree, as the empty prefix matches each key. The key is turned into text with
// replacement of bytes that are not UTF-8, so the result is for display and may not lead back to
// the row.
Result<std::vector<std::pair<std::string, json::Value>>> iter_pending_drawrequests(const StateDb& db) {
  using Store = Raw<Tree::pending_drawrequests, Refusal::DatabaseError>;
  std::vector<std::pair<std::string, json::Value>> out;
  TESMIR_TRY(Store::walk(db, {}, [&](ByteView k, Bytes&& v) {
    auto parsed = json::parse(text_of(v));
    // A value that is not JSON is listed with a default Value, so one bad row neither hides its
    // key nor ends the walk.
    out.emplace_back(utf8_lossy(k), parsed ? std::move(*parsed) : json::Value());
    return true;
  }));
  return out;
}

Result<void> put_loan_memo(StateDb& db, ByteView key, ByteView value) {
  return put_raw<Raw<Tree::loan_memos, Refusal::DatabaseError>>(db, key, value);
}

Result<void> put_escalation(StateDb& db, ByteView key, ByteView value) {
  return put_raw<Raw<Tree::escalations, Refusal::DatabaseError>>(db, key, value);
}
Result<std::optional<Bytes>> get_escalation(const StateDb& db, ByteView key) {
  return Raw<Tree::escalations, Refusal::DatabaseError>::get(db, key);
}

Result<std::optional<Bytes>> get_authority_grant(const StateDb& db, const Bytes32& id) {
  return Raw<Tree::authority_grants>::get(db, id);
}
Result<void> put_authority_grant(StateDb& db, const Bytes32& id, ByteView value) {
  return put_raw<Raw<Tree::authority_grants>>(db, id, value);
}

// The transform ignores the stored value and asks for the row's removal, and the deltas travel in
// the same transition. Splitting the two would allow a request to be paid and still be pending, or
// removed and not paid.
Result<bool> execute_pending_drawrequest(StateDb& db, ByteView key, std::span<const AtomicDelta> deltas) {
  const auto carried_out = [](ByteView) { return AtomicRewrite::remove(); };
  return db.atomic_transition(Tree::pending_drawrequests, key, carried_out, deltas);
}

Result<void> drop_pending_drawrequest(StateDb& db, ByteView key) {
  // This comes before the removal, and if it fails the function returns with the row still in
  // place. No account deltas are involved on this path.
  TESMIR_TRY(db.record_write(Tree::pending_drawrequests, key));
  return db.journaled_remove(Tree::pending_drawrequests, key);
}

}  // namespace tesmir::state

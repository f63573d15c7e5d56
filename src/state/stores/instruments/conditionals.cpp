/*
 * Reads and writes conditional records, keeping their due filings in step. Changes to a record go
 * through Conditionals, which pairs the plain store with refile_conditional, while
 * transition_conditional works on encoded bytes and hands the store a refile callback of its own.
 * The two listings differ in strictness: the one of open records passes over rows it cannot
 * decode, the full one stops at the first.
 */
#include "state/stores/instruments/conditionals.hpp"

#include "core/result.hpp"
#include "state/db_trees.hpp"
#include "state/stores/instruments/instrument_due.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using stores::BinaryCodec;
using stores::Filed;
using stores::IdStore;
using stores::JournaledStore;
using stores::PositionalSpec;
using stores::Refusal;
using stores::TreeSpec;
using stores::read_modify_write;
using stores::update_record;
using PlainConditionals = IdStore<PositionalSpec<Tree::conditionals, BinaryCodec<records::ConditionalRecord>>>;

using Conditionals = Filed<PlainConditionals, &refile_conditional>;
// The listing of open records (a walk only) drops the store's text on a failed walk.
using OpenListing =
    JournaledStore<TreeSpec<Tree::conditionals, BinaryCodec<records::ConditionalRecord>, Refusal::DatabaseError>>;
}  // namespace

Result<std::optional<records::ConditionalRecord>> get_conditional(const StateDb& db, const Bytes32& id) {
  return Conditionals::get(db, id);
}

Result<void> put_conditional(StateDb& db, const records::ConditionalRecord& record) {
  return Conditionals::put(db, record.type_v_id, record);
}

Result<records::ConditionalRecord> add_conditional_attestation(StateDb& db, const Bytes32& id,
                                                               ByteView attestor_pubkey, std::uint64_t value) {
  // A second attestation by the same key becomes another entry, so the list may hold duplicates
  // and its length is not a count of distinct attestors.
  return read_modify_write<Conditionals>(db, id, "conditional", false, [&](records::ConditionalRecord& c) {
    c.attestations.emplace_back(Bytes(attestor_pubkey.begin(), attestor_pubkey.end()), value);
    return Result<void>{};
  });
}

Result<void> set_conditional_status(StateDb& db, const Bytes32& id, records::ConditionalStatus status) {
  // Going through Conditionals matters even for one field: a status that is no longer live yields
  // no filings, so the old ones have to be taken out with the same write.
  return update_record<Conditionals>(db, id, "conditional", [&](records::ConditionalRecord& c) {
    c.status = status;
    return Result<void>{};
  });
}

Result<std::vector<records::ConditionalRecord>> iter_open_conditionals(const StateDb& db) {
  std::vector<records::ConditionalRecord> out;
  TESMIR_TRY(OpenListing::walk_readable(db, {}, [&](ByteView, records::ConditionalRecord&& c) {
    if (c.status == records::ConditionalStatus::Pending || c.status == records::ConditionalStatus::PartiallyReleased)
      out.push_back(std::move(c));
    // True for records left out as well, since false would end the walk at the first closed one.
    return true;
  }));
  return out;
}

Result<std::vector<records::ConditionalRecord>> iter_all_conditionals(const StateDb& db) {
  std::vector<records::ConditionalRecord> out;
  // The visitor can answer only true or false, so a decode error is carried out through `bad`.
  // Stopping early does not fail the scan itself, which is why `bad` is tested after it.
  std::optional<TesmirError> bad;
  TESMIR_TRY(db.scan_prefix(Tree::conditionals, {}, [&](ByteView, ByteView v) {
    auto c = records::decode_conditional_record(v);
    if (!c) {
      bad = records::serialization_error(c.error());
      return false;
    }
    out.push_back(std::move(*c));
    return true;
  }));
  if (bad) return fail(std::move(*bad));
  return out;
}

Result<bool> transition_conditional(StateDb& db, const Bytes32& id, const AtomicTransform& transform,
                                    std::span<const AtomicDelta> deltas) {
  const auto refile = [&](ByteView prior, ByteView next) { return refile_conditional_bytes(db, prior, next); };
  return db.atomic_transition(Tree::conditionals, id, transform, deltas, refile);
}

}  // namespace tesmir::state

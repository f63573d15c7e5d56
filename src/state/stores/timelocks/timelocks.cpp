/*
 * Keeps each lock's row in step with what is derived from it: the due index, the account index,
 * the position index and the open extension proposals held under a marker in the meta tree. Both
 * write paths share refile_indexes and invalidate_proposals; put_timelock calls them before it
 * stores the row, transition_timelock from the hook it gives to atomic_transition. Both helpers
 * need the row's old bytes, so these must be in hand before the row is replaced. Reads go through
 * the typed store, except walk_all_timelocks, which scans the tree itself to name a bad row by key
 * and size.
 */
#include "state/stores/timelocks/timelocks.hpp"

#include <algorithm>

#include "core/result.hpp"
#include "crypto/blake3.hpp"
#include "state/db_trees.hpp"
#include "state/store_texts.hpp"
#include "state/stores/timelocks/lock_accounts.hpp"
#include "state/stores/timelocks/lock_due.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using stores::BinaryCodec;
using stores::IdStore;
using stores::PositionalSpec;
using stores::storage;
using Timelocks = IdStore<PositionalSpec<Tree::timelocks, BinaryCodec<records::TimeLockContract>>>;

// Records every open proposal of the lock as invalidated by the change from `prior` to
// `next`, then removes the marker. Runs under the position writer inside a bracket.
Result<void> invalidate_proposals(StateDb& db, const Bytes32& lock_id, const std::optional<Bytes>& prior,
                                  const Bytes& next) {
  // A marker that cannot be read canonically fails here, before any invalidation is written, and
  // put_timelock then leaves the row as it was.
  auto cont = TESMIR_TRY(read_extension_continuation(db, lock_id));
  // Stays empty when no row existed, so the record tells a first write from a change. A removal
  // arrives with empty `next`, and new_digest is then the hash of zero bytes.
  std::optional<Bytes32> prior_digest;
  if (prior) prior_digest = crypto::blake3(*prior);
  const Bytes32 new_digest = crypto::blake3(next);
  for (const auto* slot : {&cont.grantor_offer, &cont.beneficiary_request}) {
    if (!*slot) continue;
    const records::LockView& view = **slot;
    const std::string key = records::extension_invalidation_key(lock_id, view.proposal_id, view.terms_digest);
    const Bytes record =
        records::ExtensionInvalidation{records::kExtensionRecordVersion, view, prior_digest, new_digest}.encode();
    // An invalidation record is written once. Meeting the same bytes again counts as done, so a
    // repeat is harmless; different bytes under the same key are refused rather than overwritten.
    auto existing = TESMIR_TRY(db.get_meta(key));
    if (!existing) {
      if (auto w = db.put_meta(key, record); !w) return w;
    } else if (*existing != record) {
      return fail(
          TesmirError::Storage(state::store_message<state::StoreText::ConflictingExtensionInvalidationHistory>()));
    }
  }
  // Last on purpose: the failure returns above leave the marker in place, so it is not dropped
  // while a proposal still lacks its record.
  return db.remove_meta(records::timelock_extension_key(lock_id));
}

// What both write paths keep beside a row, from its bytes before and after (`next` absent: the
// row is removed): the due index of the sweeps and the locks of each account.
Result<void> refile_indexes(StateDb& db, const Bytes32& lock_id, const std::optional<Bytes>& prior,
                            const std::optional<ByteView>& next) {
  // The two indexes are told of a removal differently: refile_lock gets an empty view,
  // refile_lock_accounts gets nullopt.
  static const Bytes kNoRow;
  TESMIR_TRY(refile_lock(db, lock_id, prior, next.value_or(ByteView(kNoRow))));
  std::optional<ByteView> before;
  if (prior) before = ByteView(*prior);
  return refile_lock_accounts(db, lock_id, before, next);
}

// The empty prefix makes this a pass over the whole tree, with every row decoded before `keep`
// sees it. An undecodable row of an unrelated account therefore fails the query too.
template <class Keep>
Result<std::vector<records::TimeLockContract>> strict_walk(const StateDb& db, Keep&& keep) {
  return Timelocks::collect(db, {}, [&](ByteView, const records::TimeLockContract& c) { return keep(c); });
}
}  // namespace

Result<std::optional<records::TimeLockContract>> get_timelock(const StateDb& db, const Bytes32& lock_id) {
  return Timelocks::get(db, lock_id);
}

Result<void> put_timelock(StateDb& db, const records::TimeLockContract& lock) {
  TESMIR_TRY(db.lock_position_writer());
  const Bytes32& id = lock.id.bytes;
  const Bytes next = records::encode_timelock_contract(lock);
  auto prior = TESMIR_TRY(db.get(Tree::timelocks, id));
  auto marker = TESMIR_TRY(db.get_meta(records::timelock_extension_key(id)));
  if (marker) {
    // Invalidation writes must be undoable with the row: no bracket, no write at all.
    if (auto b = db.require_atomic_bracket(); !b) return b;
    // Compares encoded bytes, not fields. Rewriting an identical row leaves its proposals open,
    // though the bracket above is demanded even then; a marker with no row behind it counts as a
    // change.
    if (!prior || *prior != next)
      if (auto r = invalidate_proposals(db, id, prior, next); !r) return r;
  }
  // Works from `prior`, read before the put, to find the old filings. This and the two steps below
  // run even when the bytes are unchanged.
  if (auto f = refile_indexes(db, id, prior, ByteView(next)); !f) return f;
  if (auto w = db.journaled_put(Tree::timelocks, id, next); !w) return w;
  return db.update_position_index(tree_name(Tree::timelocks), id, next);
}

Result<bool> transition_timelock(StateDb& db, const Bytes32& lock_id, const AtomicTransform& transform,
                                 std::span<const AtomicDelta> deltas) {
  // The hook sees the next bytes of a removal as empty: the transform's answer says which it is.
  bool removed = false;
  // Goes by the kind of the answer, so a rewrite is not taken for a removal merely because its
  // bytes are empty. Each call overwrites the flag, leaving the latest answer for the hook.
  const AtomicTransform noted = [&](ByteView stored) {
    AtomicRewrite r = transform(stored);
    removed = r.kind == AtomicRewrite::Kind::Remove;
    return r;
  };
  auto retire = [&](ByteView prior, ByteView next) -> Result<void> {
    TESMIR_TRY(refile_indexes(db, lock_id, Bytes(prior.begin(), prior.end()),
                              removed ? std::nullopt : std::optional<ByteView>(next)));
    auto marker = TESMIR_TRY(db.get_meta(records::timelock_extension_key(lock_id)));
    // Indexes are already refiled by now, marker or not. A removal compares a stored row with
    // empty bytes, so it retires proposals as well. Unlike put_timelock, an unchanged row needs no
    // bracket here.
    if (!marker || std::ranges::equal(prior, next)) return {};
    TESMIR_TRY(db.require_atomic_bracket());
    return invalidate_proposals(db, lock_id, Bytes(prior.begin(), prior.end()), Bytes(next.begin(), next.end()));
  };
  return db.atomic_transition(Tree::timelocks, lock_id, noted, deltas, retire);
}

Result<std::vector<records::TimeLockContract>> timelocks_by_sender(const StateDb& db, const AccountId& account) {
  return strict_walk(db, [&](const records::TimeLockContract& c) { return c.sender == account; });
}

Result<std::vector<records::TimeLockContract>> timelocks_by_recipient(const StateDb& db, const AccountId& account) {
  return strict_walk(db, [&](const records::TimeLockContract& c) { return c.recipient_account_id == account; });
}

Result<void> walk_timelocks(const StateDb& db, const std::function<bool(records::TimeLockContract&&)>& visit) {
  return Timelocks::walk(db, {}, [&](ByteView, records::TimeLockContract&& c) { return visit(std::move(c)); });
}

// Undecodable rows are logged and left out, so the list can be shorter than the tree.
Result<std::vector<records::TimeLockContract>> iter_readable_timelocks(const StateDb& db) {
  return Timelocks::collect_readable(db, {}, [](ByteView, const records::TimeLockContract&) { return true; });
}

// Rows ahead of a bad one have already been visited when the walk fails, so a visitor that
// accumulates must discard its partial result on error.
Result<void> walk_all_timelocks(const StateDb& db, const std::function<bool(records::TimeLockContract&&)>& visit) {
  // The callback can only answer true or false, and false also means the visitor has had enough.
  // `bad` tells the two apart, which is why it is tested before the scan's own result.
  std::optional<TesmirError> bad;
  auto walked = db.scan_prefix(Tree::timelocks, {}, [&](ByteView k, ByteView v) {
    auto c = records::decode_timelock_contract(v);
    if (!c) {
      bad.emplace(records::undecodable_timelock_error(k, v.size(), c.error()));
      return false;
    }
    return visit(std::move(*c));
  });
  if (bad) return fail(std::move(*bad));
  if (!walked) {
    // The store's own text, kept whole inside the walk's refusal.
    const auto* text = walked.error().field("0");
    return fail(storage("timelock scan failed mid-iteration: " + (text && text->as_text() ? *text->as_text() : "")));
  }
  return {};
}

Result<std::vector<records::TimeLockContract>> iter_all_timelocks(const StateDb& db) {
  std::vector<records::TimeLockContract> out;
  TESMIR_TRY(walk_all_timelocks(db, [&](records::TimeLockContract&& c) {
    out.push_back(std::move(c));
    return true;
  }));
  return out;
}

Result<records::Continuations> read_extension_continuation(const StateDb& db, const Bytes32& lock_id) {
  auto raw = TESMIR_TRY(db.get_meta(records::timelock_extension_key(lock_id)));
  if (!raw) return records::Continuations{records::kExtensionRecordVersion, lock_id, std::nullopt, std::nullopt};
  auto c = records::Continuations::decode(*raw);
  if (!c) return fail(TesmirError::Storage(ErrorText(std::move(c.error().detail))));
  // Encoding the decoded marker again and comparing catches bytes that decode but are not the one
  // accepted form. The id check refuses a marker filed under one lock's key that names another
  // lock.
  if (c->version != records::kExtensionRecordVersion || c->lock_id != lock_id || c->encode() != *raw)
    return fail(TesmirError::Storage(state::store_message<state::StoreText::NoncanonicalExtensionContinuation>()));
  return std::move(*c);
}

}  // namespace tesmir::state

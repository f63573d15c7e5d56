/*
 * Entries and their mark share one tree: the mark sits under the empty key, ahead of every entry,
 * and its count is compared with the depth index's to decide whether the index is complete. The
 * start-up build and the filing of single vertices both go through put_applied_nonce, so they
 * settle a shared key alike, and both write the mark after the entry. A lookup needs the mark to
 * be present; the ordered scan only steps over it.
 */
#include "state/stores/applied_nonces.hpp"

#include <algorithm>
#include <vector>

#include "core/transaction.hpp"
#include "crypto/encoding.hpp"
#include "dag/vertex.hpp"
#include "state/db_trees.hpp"
#include "state/store_texts.hpp"
#include "state/stores/due_index.hpp"
#include "state/stores/store_helpers.hpp"
#include "state/stores/vertex_depths.hpp"

namespace tesmir::state {

namespace {

constexpr Tree kAppliedNonces = Tree::applied_nonces;
constexpr std::size_t kAppliedNonceKeyBytes = 32 + 8;

// The nonce's fixed big-endian width makes byte order numeric order within a sender: 255 ends in
// 00 ff and 256 in 01 00, so 255 sorts first.
Bytes applied_nonce_key(const AccountId& sender, Nonce nonce) {
  Bytes key(sender.bytes.begin(), sender.bytes.end());
  stores::append_be(key, static_cast<std::uint64_t>(nonce));
  return key;
}

Bytes applied_nonce_count_value(std::uint64_t n) {
  Bytes out;
  stores::append_be(out, n);
  return out;
}

// The mark's count of vertices filed; none when the index was never built.
Result<std::optional<std::uint64_t>> applied_nonce_mark(const StateDb& db) {
  auto mark = TESMIR_TRY(db.get(kAppliedNonces, ByteView{}));
  if (!mark) return std::optional<std::uint64_t>{};
  // A mark of the wrong length is an error, not an absent one, so it stops builds, filings and
  // lookups instead of starting a rebuild.
  if (mark->size() != 8) return fail(TesmirError::Storage(store_message<StoreText::AppliedNonceMarkNotACount>()));
  return std::optional<std::uint64_t>(stores::get_be(*mark));
}

Result<std::optional<TxId>> applied_nonce_at(const StateDb& db, ByteView key) {
  auto value = TESMIR_TRY(db.get(kAppliedNonces, key));
  if (!value) return std::optional<TxId>{};
  TxId id;
  // The length must be checked before the copy, which would otherwise run past the end of `id` on
  // a longer value.
  if (value->size() != id.bytes.size())
    return fail(TesmirError::Storage(store_message<StoreText::AppliedNonceValueShape>()));
  std::copy(value->begin(), value->end(), id.bytes.begin());
  return std::optional<TxId>(id);
}

// Files `id` under its key unless a smaller id holds it.
Result<void> put_applied_nonce(StateDb& db, const AccountId& sender, Nonce nonce, const TxId& id) {
  const Bytes key = applied_nonce_key(sender, nonce);
  // With 05 held, filing 03 replaces it; with 03 held, filing 05 or 03 again writes nothing.
  if (const auto held = TESMIR_TRY(applied_nonce_at(db, key)); held && *held <= id) return {};
  return db.journaled_put(kAppliedNonces, key, id.bytes);
}

}  // namespace

Result<bool> applied_nonces_built(const StateDb& db) {
  const auto filed = TESMIR_TRY(applied_nonce_mark(db));
  if (!filed) return false;
  const auto stored = TESMIR_TRY(vertex_depths_count(db));
  // With no depth count to compare, the mark alone decides. A mark of 10 beside a depth count of
  // 12 means two vertices were not filed here, so the answer is false.
  return !stored || *stored == *filed;
}

Result<void> ensure_applied_nonces(StateDb& db) {
  if (TESMIR_TRY(applied_nonces_built(db))) return {};
  // Old entries have to go first: put_applied_nonce keeps a smaller id it finds, so a leftover
  // could win over the id of a stored vertex.
  TESMIR_TRY(clear_index(db, kAppliedNonces));
  std::optional<TesmirError> failed;
  std::uint64_t count = 0;
  TESMIR_TRY(db.scan_from(Tree::vertices, ByteView{}, [&](ByteView k, ByteView v) {
    auto vertex = dag::decode_vertex_wire(v);
    if (!vertex) {
      failed = TesmirError::Storage(store_message<StoreText::AppliedNonceUndecodable>(crypto::hex_encode(k)));
      return false;
    }
    const Transaction& tx = vertex->transaction;
    if (auto w = put_applied_nonce(db, tx.from, tx.nonce, tx.tx_id); !w) {
      failed = std::move(w.error());
      return false;
    }
    // Counts vertices, not entries: two vertices sharing a key leave one entry but add two.
    ++count;
    return true;
  }));
  // The callback can only stop the scan, so its error travels in `failed`; it must be read before
  // the mark is written, or a partial index would pass as built.
  if (failed) return fail(std::move(*failed));
  return db.journaled_put(kAppliedNonces, ByteView{}, applied_nonce_count_value(count));
}

Result<void> file_applied_nonce(StateDb& db, const Transaction& tx, bool stored_before) {
  if (stored_before) return {};
  // This has to run before the vertex is stored: afterwards the tree is no longer empty, and a new
  // store's index would not start.
  auto filed = TESMIR_TRY(applied_nonce_mark(db));
  if (!filed) {
    // A store that holds no vertex has nothing to build the index from: it starts with this one.
    if (TESMIR_TRY(db.first(Tree::vertices))) return {};
    filed = 0;
  }
  TESMIR_TRY(put_applied_nonce(db, tx.from, tx.nonce, tx.tx_id));
  return db.journaled_put(kAppliedNonces, ByteView{}, applied_nonce_count_value(*filed + 1));
}

Result<std::optional<TxId>> applied_for_nonce(const StateDb& db, const AccountId& sender, Nonce nonce) {
  // Without a mark, entries may come from an unfinished build, so none is reported even if one is
  // there.
  if (!TESMIR_TRY(applied_nonce_mark(db))) return std::optional<TxId>{};
  return applied_nonce_at(db, applied_nonce_key(sender, nonce));
}

Result<void> scan_applied_nonces(const StateDb& db, const std::function<bool(const AppliedNonce&)>& visit) {
  // Tells damage from a `visit` that returned false: both end the scan, but only damage is an
  // error.
  bool bad_shape = false;
  TESMIR_TRY(db.scan_from(kAppliedNonces, ByteView{}, [&](ByteView k, ByteView v) {
    if (k.empty()) return true;  // the mark
    AppliedNonce e;
    if (k.size() != kAppliedNonceKeyBytes || v.size() != e.id.bytes.size()) {
      bad_shape = true;
      return false;
    }
    std::copy(k.begin(), k.begin() + 32, e.sender.bytes.begin());
    e.nonce = stores::get_be(k.subspan(32, 8));
    std::copy(v.begin(), v.end(), e.id.bytes.begin());
    return visit(e);
  }));
  if (bad_shape) return fail(TesmirError::Storage(store_message<StoreText::AppliedNonceValueShape>()));
  return {};
}

}  // namespace tesmir::state

/*
 * Keeps the records that hang off a time lock, with two lookup indexes beside them: claim hash to
 * lock, and submission time to withdrawal. Most accessors pass straight to a typed store; the two
 * puts that have an index update it and the row through the journal in one call. Both index
 * readers check entries against the rows, but a stale claim-hash entry is skipped while a
 * mismatched withdrawal entry is an error. The first claim-hash lookup builds its index, whereas
 * the rate index is built by ensure_executor_rate_index alone.
 */
#include "state/stores/timelocks/lock_side.hpp"

#include "core/json/json.hpp"
#include "core/result.hpp"
#include "crypto/encoding.hpp"
#include "state/db_trees.hpp"
#include "state/store_texts.hpp"
#include "state/stores/due_index.hpp"
#include "state/stores/timelocks/lock_due.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using stores::BinaryCodec;
using stores::IdStore;
using stores::JournaledStore;
using stores::TreeSpec;
using SignsOfLife = JournaledStore<TreeSpec<Tree::sign_of_life, BinaryCodec<records::SignOfLifeRecord>>>;
using Withdrawals =
    JournaledStore<TreeSpec<Tree::executor_withdrawals, BinaryCodec<records::ExecutorWithdrawalRecord>>>;
using ExtensionOffers = IdStore<TreeSpec<Tree::lock_extension_offers, BinaryCodec<records::LockExtensionOfferRecord>>>;
using ExtensionRequests =
    IdStore<TreeSpec<Tree::lock_extension_requests, BinaryCodec<records::LockExtensionRequestRecord>>>;

// The stored value is the bare hash without framing, so its length is all that decode can check.
// Code that reads raw rows tests the length itself and skips a bad row instead of failing.
struct ClaimHashCodec {
  using Record = Bytes32;
  static Result<Bytes> encode(const Bytes32& h) { return Bytes(h.begin(), h.end()); }
  static Result<Bytes32> decode(ByteView b) {
    if (b.size() != 32)
      return fail(TesmirError::Storage(state::store_message<state::StoreText::CorruptEmailClaimHashEntry>()));
    Bytes32 h;
    std::copy(b.begin(), b.end(), h.begin());
    return h;
  }
};
using ClaimHashes = IdStore<TreeSpec<Tree::email_claim_hashes, ClaimHashCodec>>;
using PromiseTriggers = IdStore<TreeSpec<Tree::promise_triggers, BinaryCodec<records::PromiseTriggerRecord>>>;
}  // namespace

Result<void> put_sign_of_life(StateDb& db, ByteView key, const records::SignOfLifeRecord& record) {
  return SignsOfLife::put(db, key, record);
}
Result<std::optional<records::SignOfLifeRecord>> get_sign_of_life(const StateDb& db, ByteView key) {
  return SignsOfLife::get(db, key);
}

Result<std::optional<Bytes32>> get_email_claim_hash(const StateDb& db, const Bytes32& lock_id) {
  return ClaimHashes::get(db, lock_id);
}
namespace {
// The hash comes first so that one prefix scan finds all locks sharing it, and the lock id after
// it keeps their entries distinct: 32 + 32 = 64 bytes.
Bytes claim_index_key(ByteView claim_hash, const Bytes32& lock_id) {
  Bytes k(claim_hash.begin(), claim_hash.end());
  k.insert(k.end(), lock_id.begin(), lock_id.end());
  return k;
}
}  // namespace

Result<void> put_email_claim_hash(StateDb& db, const Bytes32& lock_id, const Bytes32& claim_hash) {
  // A lock whose hash changes must not stay findable under the old one.
  if (auto prior = TESMIR_TRY(ClaimHashes::get_raw(db, lock_id)); prior && prior->size() == 32) {
    // The prior row is read raw, so one of the wrong length does not fail the write. The index
    // build skips such rows, so there is no entry to remove.
    const Bytes old = claim_index_key(*prior, lock_id);
    if (!std::equal(prior->begin(), prior->end(), claim_hash.begin())) {
      // The old entry can be absent, for a row written before the index was built.
      if (TESMIR_TRY(db.get(Tree::email_claim_hash_index, old)))
        TESMIR_TRY(db.journaled_remove(Tree::email_claim_hash_index, old));
    }
  }
  TESMIR_TRY(ClaimHashes::put(db, lock_id, claim_hash));
  return db.journaled_put(Tree::email_claim_hash_index, claim_index_key(claim_hash, lock_id), ByteView{});
}

Result<std::vector<Bytes32>> scan_email_claim_hashes(const StateDb& db, const Bytes32& claim_hash) {
  std::vector<Bytes32> out;
  TESMIR_TRY(ClaimHashes::walk_readable(db, {}, [&](ByteView k, Bytes32&& h) {
    // Compares the rows themselves, so the answer does not depend on the index.
    if (h == claim_hash && k.size() == 32) {
      Bytes32 id;
      std::copy(k.begin(), k.end(), id.begin());
      out.push_back(id);
    }
    return true;
  }));
  return out;
}

Result<std::vector<Bytes32>> email_locks_with_claim_hash(StateDb& db, const Bytes32& claim_hash) {
  if (!TESMIR_TRY(index_built(db, Tree::email_claim_hash_index))) {
    std::vector<Bytes> keys;
    TESMIR_TRY(db.scan_from(Tree::email_claim_hashes, ByteView{}, [&](ByteView k, ByteView v) {
      if (k.size() == 32 && v.size() == 32) {
        Bytes32 id;
        std::copy(k.begin(), k.end(), id.begin());
        keys.push_back(claim_index_key(v, id));
      }
      return true;
    }));
    for (const Bytes& k : keys) TESMIR_TRY(db.journaled_put(Tree::email_claim_hash_index, k, ByteView{}));
    // Marked last, so that a build stopped by a failed write is done again at the next lookup.
    TESMIR_TRY(mark_index_built(db, Tree::email_claim_hash_index));
  }
  std::vector<Bytes32> filed;
  TESMIR_TRY(db.scan_prefix(Tree::email_claim_hash_index, claim_hash, [&](ByteView k, ByteView) {
    // The copy below takes the 32 bytes after the hash, which only a 64-byte key is sure to hold.
    if (k.size() != 64) return true;
    Bytes32 id;
    std::copy(k.begin() + 32, k.end(), id.begin());
    filed.push_back(id);
    return true;
  }));
  // The row decides, as the walk does: an entry whose row no longer carries the hash is passed over.
  std::vector<Bytes32> out;
  for (const Bytes32& id : filed) {
    auto raw = TESMIR_TRY(ClaimHashes::get_raw(db, id));
    if (raw && raw->size() == 32 && std::equal(raw->begin(), raw->end(), claim_hash.begin())) out.push_back(id);
  }
  return out;
}

Result<std::optional<records::PromiseTriggerRecord>> get_promise_trigger(const StateDb& db, const Bytes32& lock_id) {
  return PromiseTriggers::get(db, lock_id);
}

Result<std::optional<records::ExecutorWithdrawalRecord>> get_executor_withdrawal(const StateDb& db, ByteView key) {
  return Withdrawals::get(db, key);
}
namespace {
constexpr Tree kSubmitted = Tree::executor_withdrawal_submitted;

Bytes submitted_key(Timestamp submitted_at, ByteView key) {
  // Flipping the sign bit and writing the high byte first makes byte order match signed time
  // order: -1 starts with 7F, 0 with 80, so times before zero sort first. The record key that
  // follows separates withdrawals of the same second.
  const std::uint64_t u = static_cast<std::uint64_t>(submitted_at) ^ (std::uint64_t{1} << 63);
  Bytes k;
  for (int i = 7; i >= 0; --i) k.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  k.insert(k.end(), key.begin(), key.end());
  return k;
}
// Undoes submitted_key. It reads eight bytes without a length test, so the caller must check the
// size first.
Timestamp submitted_time(ByteView k) {
  std::uint64_t u = 0;
  for (std::size_t i = 0; i < 8; ++i) u = (u << 8) | k[i];
  return static_cast<Timestamp>(u ^ (std::uint64_t{1} << 63));
}
TesmirError rate_index_fault() {
  return TesmirError::Storage(state::store_message<state::StoreText::ExecutorRateIndexMismatch>());
}
// Both sides compare as signed 64-bit values, so the threshold of an early `now` wraps below
// the stored times near genesis and every withdrawal there counts.
std::int64_t rate_threshold(std::uint64_t now) { return static_cast<std::int64_t>(now - 86'400); }
}  // namespace

Result<void> put_executor_withdrawal(StateDb& db, ByteView key, const records::ExecutorWithdrawalRecord& record) {
  // A prior row that does not decode files nothing, so it has nothing to unfile.
  auto prior = TESMIR_TRY(db.get(Tree::executor_withdrawals, key));
  std::optional<records::ExecutorWithdrawalRecord> was;
  if (prior)
    if (auto d = records::decode_record<records::ExecutorWithdrawalRecord>(*prior)) was = std::move(*d);
  // The last argument is true when a row exists but does not decode. Building the due index files
  // such a row at 0, and this lets refile_withdrawal clear that entry.
  TESMIR_TRY(refile_withdrawal(db, key, was, record, prior && !was));
  // A lock keeps one record: a later submission replaces the earlier one in the rate window too.
  const Bytes filed = submitted_key(record.submitted_at, key);
  // Moving a submission from 1000 to 5000 removes the entry at 1000. Left in place, it would no
  // longer match the record's time, and executor_withdrawals_in_rate_window would fail on it.
  if (was && was->submitted_at != record.submitted_at) {
    const Bytes old = submitted_key(was->submitted_at, key);
    if (TESMIR_TRY(db.get(kSubmitted, old))) TESMIR_TRY(db.journaled_remove(kSubmitted, old));
  }
  if (!TESMIR_TRY(db.get(kSubmitted, filed))) TESMIR_TRY(db.journaled_put(kSubmitted, filed, ByteView{}));
  // The row is replaced only after its old version has been used above to find the entries to
  // remove.
  return Withdrawals::put(db, key, record);
}

Result<std::uint32_t> iter_executor_withdrawals(const StateDb& db, std::uint64_t now) {
  const std::int64_t threshold = rate_threshold(now);
  std::uint32_t n = 0;
  TESMIR_TRY(Withdrawals::walk(db, {}, [&](ByteView, records::ExecutorWithdrawalRecord&& w) {
    // The bound is inclusive: at `now` 100000 the threshold is 13600, so a withdrawal submitted at
    // 13600 counts and one at 13599 does not.
    if (w.submitted_at >= threshold) ++n;
    return true;
  }));
  return n;
}

Result<std::uint32_t> executor_withdrawals_in_rate_window(const StateDb& db, std::uint64_t now) {
  // The database is const here, so the index cannot be built on the way and the full walk answers
  // instead.
  if (!TESMIR_TRY(index_built(db, kSubmitted))) return iter_executor_withdrawals(db, now);
  std::vector<Bytes> filed;
  // With an empty record key the start sorts before every entry of the threshold second, so that
  // whole second is included. There is no upper bound: times after `now` count, as they do in the
  // walk.
  TESMIR_TRY(db.scan_from(kSubmitted, submitted_key(rate_threshold(now), {}), [&](ByteView k, ByteView) {
    filed.emplace_back(k.begin(), k.end());
    return true;
  }));
  std::uint32_t n = 0;
  for (const Bytes& k : filed) {
    if (k.size() < 8) return fail(rate_index_fault());
    const ByteView key(k.data() + 8, k.size() - 8);
    // Read raw and decoded here, so that an undecodable record is reported as an index mismatch,
    // like a missing one or one with another time.
    auto raw = TESMIR_TRY(Withdrawals::get_raw(db, key));
    if (!raw) return fail(rate_index_fault());
    auto w = records::decode_record<records::ExecutorWithdrawalRecord>(*raw);
    if (!w || w->submitted_at != submitted_time(k)) return fail(rate_index_fault());
    ++n;
  }
  return n;
}

Result<void> ensure_executor_rate_index(StateDb& db) {
  if (TESMIR_TRY(index_built(db, kSubmitted))) return {};
  std::vector<Bytes> filed;
  // Keys are gathered before the first write, so a row that fails the walk leaves the index
  // unwritten and unmarked.
  TESMIR_TRY(Withdrawals::walk(db, {}, [&](ByteView k, records::ExecutorWithdrawalRecord&& w) {
    filed.push_back(submitted_key(w.submitted_at, k));
    return true;
  }));
  for (const Bytes& k : filed) TESMIR_TRY(db.journaled_put(kSubmitted, k, ByteView{}));
  return mark_index_built(db, kSubmitted);
}

Result<std::optional<records::LockExtensionOfferRecord>> get_lock_extension_offer(const StateDb& db,
                                                                                  const Bytes32& lock_id) {
  return ExtensionOffers::get(db, lock_id);
}
Result<void> put_lock_extension_offer(StateDb& db, const records::LockExtensionOfferRecord& offer) {
  // The key is taken from the record itself, so the two cannot disagree.
  return ExtensionOffers::put(db, offer.lock_id, offer);
}

Result<std::optional<records::LockExtensionRequestRecord>> get_lock_extension_request(const StateDb& db,
                                                                                      const Bytes32& lock_id) {
  return ExtensionRequests::get(db, lock_id);
}
Result<void> put_lock_extension_request(StateDb& db, const records::LockExtensionRequestRecord& request) {
  return ExtensionRequests::put(db, request.lock_id, request);
}

}  // namespace tesmir::state

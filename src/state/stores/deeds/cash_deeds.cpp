/*
 * Each deed is held as two meta values, and the second can be recomputed from the first. Storing
 * derives both from one ledger; loading recomputes the reserve and the encoding from the decoded
 * ledger and returns the deed only if both match what is stored. Code already inside a bracket
 * loads directly, while other readers go through read_native_qv_deed, which takes the barrier
 * first.
 */
#include "state/stores/deeds/cash_deeds.hpp"

#include "native_qv_cash/snapshot.hpp"
#include "state/db.hpp"
#include "state/stores/deeds/state_keys.hpp"
#include "state/sealed_authority.hpp"
#include "state/settlement_barrier.hpp"
#include "state/store_texts.hpp"
#include "state/stores/store_helpers.hpp"

namespace tesmir::state {

namespace {
using stores::storage;

using native_qv_cash::Identity;


// Needs at least 16 bytes and does not check, so the caller tests the length first. It starts from
// the last byte, the most significant: 01 02 followed by fourteen zeros gives 0x0201, or 513.
u128 read_le128(const Bytes& b) {
  u128 v = 0;
  for (std::size_t i = 16; i-- > 0;) v = (v << 8) | b[i];
  return v;
}

// The inverse of read_le128: 513 becomes 01 02 and fourteen zeros, always 16 bytes, the only
// length the loader accepts.
Bytes le128(u128 v) {
  Bytes out(16);
  for (std::size_t i = 0; i < 16; ++i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
  return out;
}

}  // namespace

std::string native_deed_key(std::string_view prefix, const Identity& identity) {
  std::string key(prefix);
  key += hex_pair_key(identity.chain_domain, identity.deed_id);
  return key;
}

Result<std::optional<CommittedNativeDeed>> load_committed_native_deed(const StateDb& db, const Identity& identity) {
  auto ledger_bytes = TESMIR_TRY(db.get_meta(native_deed_key(kNativeDeedPrefix, identity)));
  auto reserve_bytes = TESMIR_TRY(db.get_meta(native_deed_key(kNativeDeedReservePrefix, identity)));
  if (!ledger_bytes && !reserve_bytes) return std::optional<CommittedNativeDeed>{};
  // Half a pair is an error rather than an absent deed, so a lost value is not mistaken for a deed
  // that never existed.
  if (!ledger_bytes || !reserve_bytes) return fail(storage("native QV deed ledger/reserve pair is incomplete"));
  // The reserve is judged before the ledger bytes are decoded.
  if (reserve_bytes->size() != 16) return fail(storage("native QV deed reserve must be exactly16 bytes"));
  const u128 reserve = read_le128(*reserve_bytes);
  auto ledger = native_qv_cash::snapshot::decode(*ledger_bytes, identity);
  if (!ledger) return fail(storage("invalid committed native QV deed: " + ledger.error().to_string()));
  // An unfunded ledger is never stored.
  if (!ledger->grant()) return fail(storage("committed native QV deed must retain its funding record"));
  auto liabilities = ledger->total_liabilities();
  if (!liabilities) return fail(storage(std::string(native_qv_cash::error_name(liabilities.error()))));
  // Liabilities of 500 beside a stored reserve of 499 fail here; neither figure is preferred over
  // the other.
  if (*liabilities != reserve) return fail(storage("native QV deed reserve differs from its committed liabilities"));
  auto digest = native_qv_cash::native_deed_snapshot_digest(*ledger);
  if (!digest) return fail(storage("invalid committed native QV encoding: " + digest.error().to_string()));
  // Bytes that decode need not be the bytes the encoder would write. Requiring equality also makes
  // the digest just computed the digest of the stored bytes.
  if (digest->bytes != *ledger_bytes) return fail(storage("committed native QV deed encoding is not canonical"));
  return std::optional<CommittedNativeDeed>(CommittedNativeDeed{std::move(*ledger), digest->digest, reserve});
}

Result<void> store_native_qv_deed(StateDb& db, const native_qv_cash::Ledger& candidate) {
  auto bytes = native_qv_cash::snapshot::encode(candidate);
  if (!bytes)
    return fail(TesmirError::Other(
        state::store_message<state::StoreText::InvalidNativeQVCashCandidate>(bytes.error().to_string())));
  // Encoding and total are both worked out before the first write, so a candidate that fails
  // either leaves the store untouched.
  auto reserve = candidate.total_liabilities();
  if (!reserve) return fail(TesmirError::Other(ErrorText(std::string(native_qv_cash::error_name(reserve.error())))));
  // If the second write fails, this one is already in the journal; unless the bracket is rolled
  // back, the loader would find half a pair.
  TESMIR_TRY(db.put_meta(native_deed_key(kNativeDeedPrefix, candidate.identity()), *bytes));
  return db.put_meta(native_deed_key(kNativeDeedReservePrefix, candidate.identity()), le128(*reserve));
}

Result<std::optional<CommittedNativeDeed>> read_native_qv_deed(StateDb& db, const Bytes32& deed_id) {
  // Held in a local until the function returns, so it covers both the quiescence check and the
  // read.
  auto barrier = settlement_host_barrier_lock(db);
  if (!barrier) return fail(barrier.error().to_storage());
  TESMIR_TRY(db.ensure_settlement_quiescent());
  return db.committed_read<std::optional<CommittedNativeDeed>>([&]() -> Result<std::optional<CommittedNativeDeed>> {
    // Read inside the same guard as the deed, so the chain half of the key and the two values
    // belong to one state.
    const Bytes32 chain = TESMIR_TRY(committed_chain_identity(db));
    return load_committed_native_deed(db, Identity{chain, deed_id});
  });
}

}  // namespace tesmir::state

/*
 * Keeps relics, vows, offers, sales and custody records, along with the indexes that find them by
 * holder, expiry, keeper, due time or relic. Relics, vows and offers live in their own trees
 * through typed stores, while sales, custody records and mint counts are meta rows under composed
 * keys. Puts of relics, vows and offers write the main row first and the index rows after it. The
 * status changes from Live rewrite the relic row alone, and compaction later replaces an expired
 * or melted relic with a stub. The two offer indexes are built together on first use, and the
 * pending-offer question falls back to a full walk until then.
 */
#include "state/stores/parked.hpp"
#include "state/stores/relics/relics.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "core/result.hpp"
#include "crypto/encoding.hpp"
#include "state/db_trees.hpp"
#include "state/records/relics/relic_json.hpp"
#include "state/records/relics/relic_offer_json.hpp"
#include "state/records/relics/relic_sale_json.hpp"
#include "state/store_texts.hpp"
#include "state/stores/due_index.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using stores::BinaryCodec;
using stores::IdStore;
using stores::JournaledStore;
using stores::JsonCodec;
using stores::RawCodec;
using stores::Refusal;
using stores::TreeSpec;
using stores::be64_bytes;
using stores::bytes_of;
using stores::storage;
// A relic, vow or offer value that does not decode is a storage error carrying its text.
using Relics = IdStore<TreeSpec<Tree::relics, JsonCodec<records::RelicRecord, Refusal::Storage>>>;
using HolderIndex = JournaledStore<TreeSpec<Tree::relic_holder_index, RawCodec>>;
using ExpiryIndex = JournaledStore<TreeSpec<Tree::relic_expiry_index, RawCodec>>;
using Vows = JournaledStore<TreeSpec<Tree::relic_vows, BinaryCodec<records::RelicVowRecord, Refusal::Storage>>>;
using VowIndex = JournaledStore<TreeSpec<Tree::relic_vow_keeper_index, RawCodec>>;
using Offers = IdStore<TreeSpec<Tree::relic_offers, JsonCodec<records::RelicOfferRecord, Refusal::Storage>>>;
using PendingByRelic = JournaledStore<TreeSpec<Tree::relic_offer_pending, RawCodec>>;


// The relic's entry in relic_offer_pending: the ids of its Pending offers, 32 bytes each in
// ascending order. Keyed by the relic alone, so asking after it is one point read, which
// entries removed under other relics never slow down.
Result<void> file_pending_offer(StateDb& db, const Bytes32& relic_id, const Bytes32& offer_id, bool pending) {
  const ByteView key(relic_id.data(), relic_id.size());
  // A relic with no entry is treated as one with an empty list, so the first offer needs no
  // special case.
  const Bytes stored = TESMIR_TRY(PendingByRelic::get(db, key)).value_or(Bytes{});
  // A length such as 40 cannot be split into 32-byte ids. It is refused before anything is
  // rewritten, because rounding down would silently drop the tail.
  if (stored.size() % 32 != 0)
    return fail(storage("relic_offer_pending entry of relic " + crypto::hex_encode(relic_id) + " is " +
                        std::to_string(stored.size()) + " bytes, not a whole number of offer ids"));
  std::vector<Bytes32> ids(stored.size() / 32);
  for (std::size_t i = 0; i < ids.size(); ++i) std::copy_n(stored.begin() + static_cast<std::ptrdiff_t>(32 * i), 32, ids[i].begin());
  // The list is kept sorted, so the search gives both the offer's place and whether it is there.
  // With A and C stored, B lands on C, which is not equal, and inserting before C yields A, B, C
  // in 96 bytes.
  const auto at = std::lower_bound(ids.begin(), ids.end(), offer_id);
  const bool filed = at != ids.end() && *at == offer_id;
  // The list already says what is wanted, so nothing is written. Filing the same offer twice
  // therefore adds no duplicate, and removing one that was never filed is no error.
  if (filed == pending) return {};
  if (pending) ids.insert(at, offer_id);
  else ids.erase(at);
  // The last id takes the whole entry with it. has_pending_relic_offer looks only at whether the
  // key exists, so an empty value left behind would still count as a pending offer.
  if (ids.empty()) return PendingByRelic::remove(db, key);
  Bytes value;
  value.reserve(32 * ids.size());
  for (const Bytes32& id : ids) value.insert(value.end(), id.begin(), id.end());
  return PendingByRelic::put(db, key, value);
}

// The ":" closes the holder text, so a scan for one holder cannot run into a longer holder that
// begins with the same characters. A 5-character holder gives 5 + 1 + 32 = 38 bytes.
Bytes holder_key(std::string_view holder, const Bytes32& id) {
  Bytes k(holder.begin(), holder.end());
  k.push_back(':');
  k.insert(k.end(), id.begin(), id.end());
  return k;
}

// The expiry leads in big-endian form so that byte order is time order, and the id behind it keeps
// relics with the same expiry apart. An expiry of 256 gives six zero bytes, then 01 00, then the
// id.
Bytes expiry_key(std::uint64_t expiry_at, const Bytes32& id) {
  const auto be = be64_bytes(expiry_at);
  Bytes k(be.begin(), be.end());
  k.insert(k.end(), id.begin(), id.end());
  return k;
}

bool relic_status_live(const records::RelicStatus& s) { return std::holds_alternative<records::relic_status::Live>(s); }
// Revoked, fossilized and dismantled relics keep their holder entry; these leave it.
bool leaves_holder_index(const records::RelicStatus& s) {
  return std::holds_alternative<records::relic_status::Expired>(s) ||
         std::holds_alternative<records::relic_status::Melted>(s) ||
         std::holds_alternative<records::relic_status::TerminalStub>(s);
}
}  // namespace

Result<std::optional<records::RelicRecord>> get_relic(const StateDb& db, const Bytes32& relic_id) {
  return Relics::get(db, relic_id);
}

Result<void> put_relic(StateDb& db, const records::RelicRecord& relic) {
  const Bytes32& id = relic.relic_id;
  if (auto w = Relics::put(db, id, relic); !w) return w;
  const bool live = relic_status_live(relic.status);
  // An empty holder, as in a compacted stub, has no holder entry, so neither branch applies.
  if (!relic.holder.empty()) {
    const Bytes hk = holder_key(relic.holder, id);
    if (live) {
      if (auto w = HolderIndex::put(db, hk, Bytes(id.begin(), id.end())); !w) return w;
    } else if (leaves_holder_index(relic.status)) {
      if (auto w = HolderIndex::remove(db, hk); !w) return w;
    }
  }
  const Bytes ek = expiry_key(relic.expiry_at, id);
  // An expiry the sweep set aside for want of a payee is filed as the written record says: its
  // holder or status may be others now.
  const bool parked = TESMIR_TRY(drop_parking(db, Tree::relic_expiry_index, ek));
  // This comes after the parking is dropped, so a live relic whose expiry was set aside is filed
  // again. An expiry of 0 is never filed: it would sit at the very front of the tree.
  if (live && relic.expiry_at != 0) return ExpiryIndex::put(db, ek, Bytes{});
  // Removed only when present: the expiry sweep seeks from the front of this tree on every
  // transaction, and each needless removal would leave a marker there for it to step over.
  if (parked) return {};
  if (!TESMIR_TRY(ExpiryIndex::contains(db, ek))) return {};
  return ExpiryIndex::remove(db, ek);
}

Result<void> unindex_relic_holder(StateDb& db, std::string_view holder, const Bytes32& relic_id) {
  // Takes the holder from the caller because the record may already name another one, or none,
  // when its old entry has to go.
  return HolderIndex::remove(db, holder_key(holder, relic_id));
}

Result<std::vector<records::RelicRecord>> relics_by_holder(const StateDb& db, std::string_view holder) {
  std::string prefix(holder);
  prefix.push_back(':');
  std::vector<Bytes32> ids;
  TESMIR_TRY(HolderIndex::walk(db, bytes_of(prefix), [&](ByteView, Bytes&& v) {
    // Values of any other length are skipped, since the copy fills exactly one 32-byte id.
    if (v.size() == 32) {
      Bytes32 id{};
      std::copy(v.begin(), v.end(), id.begin());
      ids.push_back(id);
    }
    return true;
  }));
  std::vector<records::RelicRecord> out;
  // Records are loaded once the index walk has finished. The result follows index order, which
  // within one holder is relic id order.
  for (const Bytes32& id : ids) {
    auto rec = TESMIR_TRY(get_relic(db, id));
    // An entry without a relic is skipped; a relic that does not decode fails the listing.
    if (rec) out.push_back(std::move(*rec));
  }
  return out;
}

Result<void> put_relic_vow(StateDb& db, const records::RelicVowRecord& vow) {
  // The two keys hold the same pair in opposite order: relic first for the point read in
  // get_relic_vow, keeper first so that one keeper's rows lie together.
  if (auto r = Vows::put(db, records::relic_vow_key(vow.relic_id, vow.keeper), vow); !r) return r;
  return VowIndex::put(db, records::relic_vow_keeper_index_key(vow.keeper, vow.relic_id), Bytes{});
}

Result<std::optional<records::RelicVowRecord>> get_relic_vow(const StateDb& db, const Bytes32& relic_id,
                                                             const AccountId& keeper) {
  return Vows::get(db, records::relic_vow_key(relic_id, keeper));
}

Result<void> put_relic_offer(StateDb& db, const records::RelicOfferRecord& offer) {
  TESMIR_TRY(Offers::put(db, offer.offer_id, offer));
  if (offer.status == records::RelicOfferStatus::Pending) {
    // The record is stored by now, so an index never gains an offer whose own write failed.
    TESMIR_TRY(file_pending_offer(db, offer.relic_id, offer.offer_id, true));
    return due_index_put(db, Tree::relic_offer_due, offer.expires_at, offer.offer_id);
  }
  // Any status other than Pending takes the offer out of both indexes. The entries are found by
  // this record's relic_id and expires_at, so these must be the values it was filed with;
  // unfile_relic_offer removes a due entry under another time.
  TESMIR_TRY(file_pending_offer(db, offer.relic_id, offer.offer_id, false));
  return due_index_remove(db, Tree::relic_offer_due, offer.expires_at, offer.offer_id);
}

Result<std::vector<DueEntry>> relic_offers_due(StateDb& db, std::uint64_t now) {
  // Both indexes of Pending offers are built together, once, on a store written before
  // either existed.
  bool built = TESMIR_TRY(index_built(db, Tree::relic_offer_due));
  // One missing mark is enough to rebuild both. If relic_offer_due is marked and
  // relic_offer_pending is not, the offers are walked again and filed in each.
  if (built) built = TESMIR_TRY(index_built(db, Tree::relic_offer_pending));
  if (!built) {
    std::vector<records::RelicOfferRecord> pending;
    TESMIR_TRY(Offers::walk_readable(db, {}, [&](ByteView k, records::RelicOfferRecord&& o) {
      if (k.size() == 32 && o.status == records::RelicOfferStatus::Pending) {
        // The id is overwritten with the row key, so both indexes lead back to the row as stored
        // whatever the decoded value carried. The size test ahead of it keeps the copy within 32
        // bytes.
        std::copy(k.begin(), k.end(), o.offer_id.begin());
        pending.push_back(std::move(o));
      }
      return true;
    }));
    // Filing waits until the walk is over, so the trees are not written while offers are being
    // read. An id already listed under its relic is left as it is, which lets a repeated build run
    // over earlier work.
    for (const auto& o : pending) {
      TESMIR_TRY(due_index_put(db, Tree::relic_offer_due, o.expires_at, o.offer_id));
      TESMIR_TRY(file_pending_offer(db, o.relic_id, o.offer_id, true));
    }
    // The marks come after every entry is filed. An error before this point leaves at least one
    // index unmarked, so the next call builds again and has_pending_relic_offer does not rely on a
    // partial list.
    TESMIR_TRY(mark_index_built(db, Tree::relic_offer_due));
    TESMIR_TRY(mark_index_built(db, Tree::relic_offer_pending));
  }
  return due_index_until(db, Tree::relic_offer_due, now);
}

Result<StoredRow<records::RelicOfferRecord>> read_relic_offer_row(const StateDb& db, const Bytes32& offer_id) {
  return read_row<Offers>(db, offer_id);
}

Result<std::vector<records::RelicOfferRecord>> walk_pending_relic_offers(const StateDb& db) {
  std::vector<records::RelicOfferRecord> out;
  TESMIR_TRY(Offers::walk_readable(db, {}, [&](ByteView k, records::RelicOfferRecord&& o) {
    // Rows whose key is not 32 bytes are left out, the same test the index build applies.
    if (k.size() == 32 && o.status == records::RelicOfferStatus::Pending) out.push_back(std::move(o));
    return true;
  }));
  return out;
}

Result<void> unfile_relic_offer(StateDb& db, std::uint64_t expires_at, const Bytes32& offer_id) {
  return due_index_remove(db, Tree::relic_offer_due, expires_at, offer_id);
}

Result<std::optional<records::RelicOfferRecord>> get_relic_offer(const StateDb& db, const Bytes32& offer_id) {
  return Offers::get(db, offer_id);
}

Result<bool> has_pending_relic_offer(const StateDb& db, const Bytes32& relic_id) {
  // Before the index is marked, a missing entry proves nothing, because older offers may not be
  // filed yet. The slower walk over all offers answers until then.
  if (!TESMIR_TRY(index_built(db, Tree::relic_offer_pending))) return has_pending_relic_offer_walk(db, relic_id);
  return PendingByRelic::contains(db, ByteView(relic_id.data(), relic_id.size()));
}

Result<bool> has_pending_relic_offer_walk(const StateDb& db, const Bytes32& relic_id) {
  bool found = false;
  TESMIR_TRY(Offers::walk_readable(db, {}, [&](ByteView, records::RelicOfferRecord&& o) {
    // Overwritten for each row, but the walk stops as soon as it turns true, so a later row cannot
    // reset it.
    found = o.relic_id == relic_id && o.status == records::RelicOfferStatus::Pending;
    return !found;
  }));
  return found;
}

Result<std::vector<records::RelicOfferRecord>> pending_relic_offers(const StateDb& db) {
  // Filters on status alone, without the 32-byte key test that walk_pending_relic_offers makes.
  return Offers::collect_readable(db, {}, [](ByteView, const records::RelicOfferRecord& o) {
    return o.status == records::RelicOfferStatus::Pending;
  });
}

namespace {

// A status row that does not decode can never be moved on, and its value never released.
TesmirError undecodable_status_row(const Bytes32& id) {
  return storage("status row " + crypto::hex_encode(id) +
                 " could not be DECODED, so its transition can never run and the value it holds can never be "
                 "released. Reporting this rather than the `Ok(false)` a lost race produces");
}

// Moves a relic out of Live and says whether this call did it. If a melt and an expiry both target
// one live relic, the first returns true and the second finds it no longer live and returns false.
// A missing or undecodable row is an error, so false keeps the single meaning that the relic had
// already left Live.
template <class To>
Result<bool> leave_live(StateDb& db, const Bytes32& relic_id, To to) {
  // Raw bytes are read and decoded here, not through get_relic, so that an undecodable row gets
  // its own error text.
  auto raw = TESMIR_TRY(Relics::get_raw(db, relic_id));
  if (!raw) return fail(storage("status key not found in atomic transition"));
  auto rec = records::RelicRecord::deserialize(*raw);
  if (!rec) return fail(undecodable_status_row(relic_id));
  if (!relic_status_live(rec->status)) return false;
  rec->status = to;
  // Only the relic row is rewritten. Holder and expiry entries stay as they are until
  // unindex_relic_holder, remove_relic_expiry_entry or a later put_relic deals with them.
  TESMIR_TRY(Relics::put(db, relic_id, *rec));
  return true;
}

}  // namespace

Result<void> claim_relic_id(StateDb& db, const records::RelicRecord& relic) {
  // The test is for raw presence, so a row that would not decode still counts as taken and is not
  // overwritten.
  if (TESMIR_TRY(Relics::get_raw(db, relic.relic_id)))
    return fail(TesmirError::RelicDuplicate(ErrorText(crypto::hex_encode(relic.relic_id))));
  // Writes the record without index entries; put_relic is what files the relic under its holder
  // and expiry.
  return Relics::put(db, relic.relic_id, relic);
}

Result<bool> melt_relic_status(StateDb& db, const Bytes32& relic_id, std::uint64_t at) {
  return leave_live(db, relic_id, records::relic_status::Melted{at});
}

Result<bool> expire_relic_status(StateDb& db, const Bytes32& relic_id, std::uint64_t at) {
  return leave_live(db, relic_id, records::relic_status::Expired{at});
}

Result<void> compact_relic(StateDb& db, const Bytes32& relic_id, std::uint64_t at, bool was_melted) {
  auto rec = TESMIR_TRY(get_relic(db, relic_id));
  // An absent relic, or one that is neither expired nor melted, is left alone and reported as
  // success. Compacting a second time therefore changes nothing, since a stub has a different
  // status.
  if (!rec) return {};
  if (!std::holds_alternative<records::relic_status::Expired>(rec->status) &&
      !std::holds_alternative<records::relic_status::Melted>(rec->status))
    return {};
  // The stub has no holder: the entry under the former holder is the only one that would
  // otherwise list the relic under that account for good.
  if (!rec->holder.empty()) TESMIR_TRY(unindex_relic_holder(db, rec->holder, relic_id));
  return put_relic(db, records::terminal_stub_of(*rec, at, was_melted));
}

Result<void> bump_relic_mint_count(StateDb& db, std::string_view minter) {
  const std::string key = "relic_mint_count:" + std::string(minter);
  std::uint64_t count = 0;
  if (auto raw = TESMIR_TRY(db.get_meta(key))) {
    const char* b = reinterpret_cast<const char*>(raw->data());
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(b, b + raw->size(), v);
    // The text counts only if the parse succeeds and uses every byte. A stored "41" gives 41 and
    // "42" is written back; with no row the count starts at 0 and "1" is written.
    if (ec == std::errc{} && p == b + raw->size()) count = v;
  }
  // At the largest 64-bit value, adding one would wrap to 0, so the call fails and the stored
  // count stays.
  if (count == ~std::uint64_t{0})
    return fail(TesmirError::ArithmeticOverflow(state::store_message<state::StoreText::RelicMintCount>()));
  const std::string text = std::to_string(count + 1);
  return db.put_meta(key, bytes_of(text));
}

Result<std::optional<records::RelicSaleRecord>> get_relic_sale(const StateDb& db, const Bytes32& sale_id) {
  auto raw = TESMIR_TRY(db.get_meta(records::relic_sale_key(sale_id)));
  if (!raw) return std::optional<records::RelicSaleRecord>{};
  auto rec = json::decode<records::RelicSaleRecord>(*raw);
  if (!rec) return fail(storage(rec.error().to_string()));
  // The record carries its own id, and it must match the one the key was built from; otherwise a
  // sale stored under the wrong key would be returned as the one asked for.
  if (rec->sale_id != sale_id) return fail(storage("relic sale record/key mismatch"));
  return std::optional<records::RelicSaleRecord>(std::move(*rec));
}

Result<void> put_relic_sale(StateDb& db, const records::RelicSaleRecord& sale) {
  const std::string text = json::encode(sale);
  // Writes the sale row alone. The open-sale entry of the relic, which the two checks below read,
  // is a separate meta row that this call does not touch.
  return db.put_meta(records::relic_sale_key(sale.sale_id), bytes_of(text));
}

Result<bool> relic_has_open_sale(const StateDb& db, const Bytes32& relic_id) {
  auto entry = TESMIR_TRY(db.get_meta(records::relic_sale_open_key(relic_id)));
  // No entry is the one way to get false. Once an entry exists, it must lead to a matching open
  // sale or the call fails.
  if (!entry) return false;
  if (entry->size() != 32) return fail(storage("bad relic sale index length"));
  Bytes32 sale_id{};
  std::copy(entry->begin(), entry->end(), sale_id.begin());
  auto sale = TESMIR_TRY(get_relic_sale(db, sale_id));
  if (!sale) return fail(storage("relic sale index has no record"));
  // An entry that names a sale of another relic, or one no longer open, is an error and not a
  // false, so a broken index cannot pass for a relic without a sale.
  if (sale->relic_id != relic_id || sale->status != records::RelicSaleStatus::Open)
    return fail(storage("relic sale index disagrees with its record"));
  return true;
}

Result<void> check_open_sale_index(const StateDb& db, const records::RelicSaleRecord& sale) {
  // Starts from the sale, where relic_has_open_sale starts from the relic. A sale that is not open
  // is reported as not found before the index is read.
  if (sale.status != records::RelicSaleStatus::Open) return fail(TesmirError::RelicSaleNotFound());
  auto entry = TESMIR_TRY(db.get_meta(records::relic_sale_open_key(sale.relic_id)));
  // The comparison covers length as well as content, so an entry of the wrong size fails here
  // without a test of its own.
  if (!entry || !std::ranges::equal(*entry, sale.sale_id))
    return fail(storage("open relic sale has no matching unique index"));
  return {};
}

Result<void> put_relic_custody_record(StateDb& db, const TxId& tx_id, std::uint64_t action_index,
                                      const records::RelicRecord& relic, std::string_view previous_holder,
                                      std::uint64_t at, std::string_view reason) {
  const std::string key = records::relic_custody_key(tx_id.bytes, action_index);
  // One record per transaction and action index, written once: a second write under the same pair
  // is refused, so custody history is not replaced.
  if (TESMIR_TRY(db.get_meta(key))) return fail(storage("relic custody record already exists"));
  // The relic's current holder is recorded as the receiving side, so the relic must be passed with
  // its new holder already set and the old one given separately. The fields are filled by
  // position.
  const records::RelicCustodyRecord rec{tx_id.bytes, action_index, relic.relic_id, std::string(previous_holder),
                                        relic.holder, at, std::string(reason)};
  const std::string text = json::encode(rec);
  return db.put_meta(key, bytes_of(text));
}

Result<void> remove_relic_expiry_entry(StateDb& db, ByteView key) {
  // Takes the full index key as stored, expiry bytes followed by id, so a caller walking the index
  // can remove an entry without loading the relic.
  return db.journaled_remove(Tree::relic_expiry_index, key);
}

}  // namespace tesmir::state

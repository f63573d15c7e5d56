/*
 * Keeps relics, vows and offers in typed stores, together with the index trees that let them be
 * found by holder, expiry, keeper or due time. Each put writes the main record first and its index
 * rows after it, returning at the first failure. Holder listings go through the index to the
 * records, whereas the listings of pending offers walk the offer tree itself. The due index for
 * offers is built on first use if it has not been marked as built, and offer writes keep it
 * current.
 */
#include "state/stores/relics.hpp"

#include <algorithm>

#include "core/result.hpp"
#include "state/stores/due_index.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using namespace stores;
// A relic, vow or offer value that does not decode is a storage error carrying its text.
using Relics = IdStore<TreeSpec<Tree::relics, JsonCodec<records::RelicRecord, Refusal::Storage>>>;
using HolderIndex = JournaledStore<TreeSpec<Tree::relic_holder_index, RawCodec>>;
using ExpiryIndex = JournaledStore<TreeSpec<Tree::relic_expiry_index, RawCodec>>;
using Vows = JournaledStore<TreeSpec<Tree::relic_vows, BinaryCodec<records::RelicVowRecord, Refusal::Storage>>>;
using VowIndex = JournaledStore<TreeSpec<Tree::relic_vow_keeper_index, RawCodec>>;
using Offers = IdStore<TreeSpec<Tree::relic_offers, JsonCodec<records::RelicOfferRecord, Refusal::Storage>>>;

// For holder "abc" the key is 3 + 1 + 32 = 36 bytes. The separator keeps a scan for "abc" from
// also matching a holder "abcd".
Bytes holder_key(std::string_view holder, const Bytes32& id) {
  Bytes k(holder.begin(), holder.end());
  k.push_back(':');
  k.insert(k.end(), id.begin(), id.end());
  return k;
}

// Big-endian makes byte order equal numeric order: 255 ends in 00 FF and sorts before 256, which
// ends in 01 00. Little-endian bytes would reverse those two.
Bytes expiry_key(std::uint64_t expiry_at, const Bytes32& id) {
  const auto be = be64_bytes(expiry_at);
  Bytes k(be.begin(), be.end());
  k.insert(k.end(), id.begin(), id.end());
  return k;
}

bool is_live(const records::RelicStatus& s) { return std::holds_alternative<records::relic_status::Live>(s); }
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
  const bool live = is_live(relic.status);
  // A relic without a holder has no entry to file or remove; its key would consist of the
  // separator and the id alone.
  if (!relic.holder.empty()) {
    const Bytes hk = holder_key(relic.holder, id);
    if (live) {
      if (auto w = HolderIndex::put(db, hk, Bytes(id.begin(), id.end())); !w) return w;
    } else if (leaves_holder_index(relic.status)) {
      if (auto w = HolderIndex::remove(db, hk); !w) return w;
    }
  }
  const Bytes ek = expiry_key(relic.expiry_at, id);
  // Expiry 0 is never filed, since it would sort before every real expiry. A relic that is not
  // live, or has no expiry, has its key removed instead.
  if (live && relic.expiry_at != 0) return ExpiryIndex::put(db, ek, Bytes{});
  return ExpiryIndex::remove(db, ek);
}

Result<void> unindex_relic_holder(StateDb& db, std::string_view holder, const Bytes32& relic_id) {
  // The key comes from the holder passed in, not from the stored record, so an entry under a
  // former holder can still be reached after the record has changed.
  return HolderIndex::remove(db, holder_key(holder, relic_id));
}

Result<std::vector<records::RelicRecord>> relics_by_holder(const StateDb& db, std::string_view holder) {
  std::string prefix(holder);
  prefix.push_back(':');
  std::vector<Bytes32> ids;
  TESMIR_TRY(HolderIndex::walk(db, bytes_of(prefix), [&](ByteView, Bytes&& v) {
    // Only a 32-byte value can be an id; copying a longer one would run past the array.
    if (v.size() == 32) {
      Bytes32 id{};
      std::copy(v.begin(), v.end(), id.begin());
      ids.push_back(id);
    }
    return true;
  }));
  std::vector<records::RelicRecord> out;
  for (const Bytes32& id : ids) {
    auto rec = TESMIR_TRY(get_relic(db, id));
    // An entry whose relic no longer exists is passed over, but a record that fails to decode ends
    // the listing with its error.
    if (rec) out.push_back(std::move(*rec));
  }
  return out;
}

Result<void> put_relic_vow(StateDb& db, const records::RelicVowRecord& vow) {
  if (auto r = Vows::put(db, records::relic_vow_key(vow.relic_id, vow.keeper), vow); !r) return r;
  return VowIndex::put(db, records::relic_vow_keeper_index_key(vow.keeper, vow.relic_id), Bytes{});
}

Result<std::optional<records::RelicVowRecord>> get_relic_vow(const StateDb& db, const Bytes32& relic_id,
                                                             const AccountId& keeper) {
  return Vows::get(db, records::relic_vow_key(relic_id, keeper));
}

Result<void> put_relic_offer(StateDb& db, const records::RelicOfferRecord& offer) {
  // The record is written before the due index, so an offer that cannot be stored is never filed
  // as due.
  TESMIR_TRY(Offers::put(db, offer.offer_id, offer));
  if (offer.status == records::RelicOfferStatus::Pending)
    return due_index_put(db, Tree::relic_offer_due, offer.expires_at, offer.offer_id);
  // Removal uses the expires_at in the record being written. An entry filed under a different time
  // is not found this way and has to go through unfile_relic_offer.
  return due_index_remove(db, Tree::relic_offer_due, offer.expires_at, offer.offer_id);
}

Result<std::vector<DueEntry>> relic_offers_due(StateDb& db, std::uint64_t now) {
  if (!TESMIR_TRY(index_built(db, Tree::relic_offer_due))) {
    std::vector<DueEntry> pending;
    TESMIR_TRY(Offers::walk_readable(db, {}, [&](ByteView k, records::RelicOfferRecord&& o) {
      // The length test guards the copy into the 32-byte id. The id is taken from the row key, so
      // the entry points at the row that was actually read.
      if (k.size() == 32 && o.status == records::RelicOfferStatus::Pending) {
        DueEntry e{o.expires_at, {}};
        std::copy(k.begin(), k.end(), e.id.begin());
        pending.push_back(e);
      }
      return true;
    }));
    // Entries are filed after the walk has ended, so nothing is written while the offer tree is
    // being read.
    for (const DueEntry& e : pending) TESMIR_TRY(due_index_put(db, Tree::relic_offer_due, e.at, e.id));
    // Marked last: if filing fails partway the index stays unmarked, and the next call builds it
    // again instead of trusting a partial one.
    TESMIR_TRY(mark_index_built(db, Tree::relic_offer_due));
  }
  return due_index_until(db, Tree::relic_offer_due, now);
}

Result<StoredRow<records::RelicOfferRecord>> read_relic_offer_row(const StateDb& db, const Bytes32& offer_id) {
  return read_row<Offers>(db, offer_id);
}

Result<std::vector<records::RelicOfferRecord>> walk_pending_relic_offers(const StateDb& db) {
  std::vector<records::RelicOfferRecord> out;
  TESMIR_TRY(Offers::walk_readable(db, {}, [&](ByteView k, records::RelicOfferRecord&& o) {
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

Result<bool> iter_relic_offers(const StateDb& db, const Bytes32& relic_id) {
  bool found = false;
  TESMIR_TRY(Offers::walk_readable(db, {}, [&](ByteView, records::RelicOfferRecord&& o) {
    // Each row overwrites the flag, and returning false ends the walk at the first match, so the
    // last value assigned is the answer.
    found = o.relic_id == relic_id && o.status == records::RelicOfferStatus::Pending;
    return !found;
  }));
  return found;
}

Result<std::vector<records::RelicOfferRecord>> pending_relic_offers(const StateDb& db) {
  return Offers::collect_readable(db, {}, [](ByteView, const records::RelicOfferRecord& o) {
    return o.status == records::RelicOfferStatus::Pending;
  });
}

}  // namespace tesmir::state

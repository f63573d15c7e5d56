/*
 * Keeps binding offers with their reveals, receive-consent offers and Type-K sends in their own
 * trees, and holds secondary indexes level with the last two. A Type-K or consent-offer put
 * updates its index in the same call, so a row written around these functions would leave the
 * index behind. The consent-offer indexes are also built lazily, before the due and succession
 * reads scan them. The Type-K load stops at its first bad row, while the consent-offer listings
 * pass over rows that do not decode.
 */
#include "state/stores/offers/offers_settings.hpp"

#include "core/result.hpp"
#include "state/db_trees.hpp"
#include "state/records/offers/offer_markers.hpp"
#include "state/stores/due_index.hpp"
#include "state/stores/offers/type_k_senders.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using stores::BinaryCodec;
using stores::IdStore;
using stores::JournaledStore;
using stores::PositionalSpec;
using stores::RawCodec;
using stores::TreeSpec;
using Reveals = JournaledStore<TreeSpec<Tree::binding_offer_reveals, RawCodec>>;
using BindingOffers = IdStore<TreeSpec<Tree::binding_offers, BinaryCodec<records::BindingOfferRecord>>>;
using ConsentOffers = IdStore<TreeSpec<Tree::receive_consent_offers, BinaryCodec<records::OfferRecord>>>;

// The Type-K record is written with the plain codec; its reader needs the key as well, so
// reads go through decode_type_k_record directly.
using TypeKSends = IdStore<PositionalSpec<Tree::type_k_pending_sends, BinaryCodec<records::TypeKRecord>>>;

std::string text_of_error(const TesmirError& e) {
  const auto* f = e.field("0");
  return f && f->as_text() ? *f->as_text() : e.message();
}
}  // namespace

Result<std::optional<records::BindingOfferRecord>> get_binding_offer(const StateDb& db, const Bytes32& offer_id) {
  return BindingOffers::get(db, offer_id);
}
Result<void> put_binding_offer(StateDb& db, const records::BindingOfferRecord& offer) {
  return BindingOffers::put(db, offer.offer_id, offer);
}

Result<std::optional<records::TypeKRecord>> get_type_k_pending_send(const StateDb& db, const Bytes32& id) {
  auto raw = TESMIR_TRY(TypeKSends::get_raw(db, id));
  if (!raw) return std::optional<records::TypeKRecord>{};
  auto r = TESMIR_TRY(records::decode_type_k_record(id, *raw));
  return std::optional(std::move(r));
}

Result<void> put_type_k_pending_send(StateDb& db, const records::TypeKRecord& record) {
  // The old bytes must be read before the put replaces them, since they name the index entries to
  // take out. When a sender has two Pending sends and one is rewritten as no longer Pending, that
  // send's entry goes and the sender's count moves from 2 to 1.
  const auto prior = TESMIR_TRY(TypeKSends::get_raw(db, record.record_id));
  const Bytes next = TESMIR_TRY(TypeKSends::Codec::encode(record));
  // Stays empty for a new row, so the refiling has nothing to remove. The views borrow from prior
  // and next, which must outlive the call.
  std::optional<ByteView> before;
  if (prior) before = ByteView(*prior);
  // Filed before the row is written: an index built on the way files the row as it was.
  TESMIR_TRY(refile_type_k_sender(db, record.record_id, before, ByteView(next)));
  return TypeKSends::put(db, record.record_id, record);
}

Result<std::vector<records::TypeKRecord>> load_type_k_pending_sends(const StateDb& db) {
  records::TypeKPendingWalk walk;
  std::optional<TesmirError> bad;
  auto r = db.scan_prefix(Tree::type_k_pending_sends, {}, [&](ByteView k, ByteView v) {
    if (auto a = walk.add(k, v); !a) {
      bad.emplace(std::move(a.error()));
      return false;
    }
    return true;
  });
  // Tested before the scan result, so a refused row is reported with its own error; a store
  // failure is rewrapped as a Type-K read error.
  if (bad) return fail(std::move(*bad));
  if (!r) return fail(records::type_k_read_error(text_of_error(r.error())));
  return walk.take_pending();
}

Result<std::optional<records::OfferRecord>> get_receive_consent_offer(const StateDb& db, const Bytes32& offer_id) {
  return ConsentOffers::get(db, offer_id);
}
namespace {

// Putting the sender first lets one prefix scan find all its offers; the offer id fills bytes 32
// to 63.
Bytes sender_key(const AccountId& sender, const Bytes32& offer_id) {
  Bytes k(sender.bytes.begin(), sender.bytes.end());
  k.insert(k.end(), offer_id.begin(), offer_id.end());
  return k;
}

Result<bool> has_succession_marker(const StateDb& db, const Bytes32& offer_id) {
  return TESMIR_TRY(db.get_meta(records::succession_marker_key(offer_id))).has_value();
}

// Brings both index entries in line with the record just stored. The due entry is addressed by
// this record's expires_at, so dropping one filed under another time takes
// unfile_receive_consent_offer with that time.
Result<void> file_offer(StateDb& db, const records::OfferRecord& o) {
  const bool pending = o.status == records::OfferStatus::Pending;
  if (pending) TESMIR_TRY(due_index_put(db, Tree::receive_consent_offer_due, o.expires_at, o.offer_id));
  else TESMIR_TRY(due_index_remove(db, Tree::receive_consent_offer_due, o.expires_at, o.offer_id));
  const Bytes sk = sender_key(o.sender, o.offer_id);
  if (pending) {
    // The marker is looked up at filing time, so it has to be stored before the offer is put for
    // the sender entry to appear. A Pending offer without one falls through to the removal below.
    if (TESMIR_TRY(has_succession_marker(db, o.offer_id)))
      return db.journaled_put(Tree::succession_offer_senders, sk, ByteView{});
  }
  if (TESMIR_TRY(db.get(Tree::succession_offer_senders, sk))) return db.journaled_remove(Tree::succession_offer_senders, sk);
  return {};
}

// Files every stored offer once, on a database whose offers predate the indexes.
Result<void> build_offer_indexes(StateDb& db) {
  bool built = TESMIR_TRY(index_built(db, Tree::receive_consent_offer_due));
  if (built) built = TESMIR_TRY(index_built(db, Tree::succession_offer_senders));
  if (built) return {};
  // Offers are gathered first and filed after the walk, which keeps index writes out of the
  // running scan. Filing an offer again uses the same keys, so a repeated build adds no
  // duplicates.
  std::vector<records::OfferRecord> pending;
  TESMIR_TRY(ConsentOffers::walk_readable(db, {}, [&](ByteView, records::OfferRecord&& o) {
    if (o.status == records::OfferStatus::Pending) pending.push_back(std::move(o));
    return true;
  }));
  for (const auto& o : pending) TESMIR_TRY(file_offer(db, o));
  // The marks come last: a failure above returns before either is written here, and the next
  // indexed read starts the build over.
  TESMIR_TRY(mark_index_built(db, Tree::receive_consent_offer_due));
  return mark_index_built(db, Tree::succession_offer_senders);
}

}  // namespace

Result<void> put_receive_consent_offer(StateDb& db, const records::OfferRecord& offer) {
  TESMIR_TRY(ConsentOffers::put(db, offer.offer_id, offer));
  return file_offer(db, offer);
}

Result<StoredRow<records::OfferRecord>> read_receive_consent_offer_row(const StateDb& db, const Bytes32& offer_id) {
  return read_row<ConsentOffers>(db, offer_id);
}

Result<std::vector<records::OfferRecord>> walk_pending_receive_consent_offers(const StateDb& db) {
  std::vector<records::OfferRecord> out;
  TESMIR_TRY(ConsentOffers::walk_readable(db, {}, [&](ByteView, records::OfferRecord&& o) {
    if (o.status == records::OfferStatus::Pending) out.push_back(std::move(o));
    return true;
  }));
  return out;
}

Result<std::vector<DueEntry>> receive_consent_offers_due(StateDb& db, std::uint64_t now) {
  TESMIR_TRY(build_offer_indexes(db));
  return due_index_until(db, Tree::receive_consent_offer_due, now);
}

Result<std::vector<Bytes32>> succession_offers_of(StateDb& db, const AccountId& sender) {
  TESMIR_TRY(build_offer_indexes(db));
  std::vector<Bytes32> out;
  TESMIR_TRY(db.scan_prefix(Tree::succession_offer_senders, sender.bytes, [&](ByteView k, ByteView) {
    // Only a 64-byte key splits into sender and offer id; on a longer one the copy of everything
    // past byte 32 would overrun id.
    if (k.size() != 64) return true;
    Bytes32 id{};
    std::copy(k.begin() + 32, k.end(), id.begin());
    out.push_back(id);
    return true;
  }));
  return out;
}

Result<void> unfile_receive_consent_offer(StateDb& db, std::uint64_t expires_at, const Bytes32& offer_id) {
  return due_index_remove(db, Tree::receive_consent_offer_due, expires_at, offer_id);
}

Result<void> unfile_succession_offer(StateDb& db, const AccountId& sender, const Bytes32& offer_id) {
  const Bytes sk = sender_key(sender, offer_id);
  // An absent entry counts as success, and no removal is journaled for it.
  if (!TESMIR_TRY(db.get(Tree::succession_offer_senders, sk))) return {};
  return db.journaled_remove(Tree::succession_offer_senders, sk);
}
Result<std::vector<records::OfferRecord>> pending_receive_consent_offers(const StateDb& db) {
  return ConsentOffers::collect_readable(db, {}, [](ByteView, const records::OfferRecord& o) {
    return o.status == records::OfferStatus::Pending;
  });
}

Result<void> put_binding_offer_reveal(StateDb& db, const Bytes32& offer_id, const Bytes32& party, Balance amount) {
  Bytes key(offer_id.begin(), offer_id.end());
  key.insert(key.end(), party.begin(), party.end());
  return Reveals::put(db, key, wire::encode(amount));
}

Result<std::vector<std::pair<Bytes32, Balance>>> scan_binding_offer_reveals(const StateDb& db,
                                                                            const Bytes32& offer_id) {
  std::vector<std::pair<Bytes32, Balance>> out;
  TESMIR_TRY(Reveals::walk(db, offer_id, [&](ByteView k, Bytes&& v) {
    // The checks come first because the party copy needs exactly 32 bytes after the offer id, and
    // the decoded amount is used without a test of its own.
    if (k.size() != 64 || v.size() < 16) return true;
    Bytes32 party;
    std::copy(k.begin() + 32, k.end(), party.begin());
    auto amount = wire::decode<Balance>(v);
    out.emplace_back(party, *amount);
    return true;
  }));
  return out;
}

}  // namespace tesmir::state

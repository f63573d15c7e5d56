/*
 * Reads and writes offers, reveals, Type-K sends and pending Type-K setting changes through typed
 * stores, one tree for each kind. Puts take the row key from the record's own id, except for
 * reveals, whose key joins offer and party. The Type-K send load refuses the whole listing on a
 * bad row, while the pending-offer, reveal and setting walks go past rows they cannot use.
 */
#include "state/stores/offers_settings.hpp"

#include "core/result.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using namespace stores;
using Reveals = JournaledStore<TreeSpec<Tree::binding_offer_reveals, RawCodec>>;
using Settings = IdStore<TreeSpec<Tree::type_k_pending_settings, BinaryCodec<records::TypeKSettingChange>>>;
using BindingOffers = IdStore<TreeSpec<Tree::binding_offers, BinaryCodec<records::BindingOfferRecord>>>;
using ConsentOffers = IdStore<TreeSpec<Tree::receive_consent_offers, BinaryCodec<records::OfferRecord>>>;

// The Type-K record is written with the plain codec; its reader needs the key as well, so
// reads go through decode_type_k_record directly.
using TypeKSends = IdStore<PositionalSpec<Tree::type_k_pending_sends, BinaryCodec<records::TypeKRecord>>>;

// Prefers the text carried in field "0" and falls back to the general message when that field is
// missing or is not text.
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
  // A refused row sets bad and stops the scan, so its own error goes out first; what remains is a
  // failure of the store itself.
  if (bad) return fail(std::move(*bad));
  if (!r) return fail(records::type_k_read_error(text_of_error(r.error())));
  return walk.take_pending();
}

Result<std::optional<records::OfferRecord>> get_receive_consent_offer(const StateDb& db, const Bytes32& offer_id) {
  return ConsentOffers::get(db, offer_id);
}
Result<void> put_receive_consent_offer(StateDb& db, const records::OfferRecord& offer) {
  return ConsentOffers::put(db, offer.offer_id, offer);
}
Result<std::vector<records::OfferRecord>> pending_receive_consent_offers(const StateDb& db) {
  return ConsentOffers::collect_readable(db, {}, [](ByteView, const records::OfferRecord& o) {
    return o.status == records::OfferStatus::Pending;
  });
}

Result<void> put_binding_offer_reveal(StateDb& db, const Bytes32& offer_id, const Bytes32& party, Balance amount) {
  // The offer id leads so that walking its 32-byte prefix yields this offer's reveals; the same
  // party again gives the same 64-byte key.
  Bytes key(offer_id.begin(), offer_id.end());
  key.insert(key.end(), party.begin(), party.end());
  return Reveals::put(db, key, wire::encode(amount));
}

Result<std::vector<std::pair<Bytes32, Balance>>> scan_binding_offer_reveals(const StateDb& db,
                                                                            const Bytes32& offer_id) {
  std::vector<std::pair<Bytes32, Balance>> out;
  TESMIR_TRY(Reveals::walk(db, offer_id, [&](ByteView k, Bytes&& v) {
    if (k.size() != 64 || v.size() < 16) return true;
    Bytes32 party;
    std::copy(k.begin() + 32, k.end(), party.begin());
    auto amount = wire::decode<Balance>(v);
    out.emplace_back(party, *amount);
    return true;
  }));
  return out;
}

Result<void> put_type_k_setting_change(StateDb& db, const records::TypeKSettingChange& change) {
  return Settings::put(db, change.change_id, change);
}

Result<void> remove_type_k_pending_setting(StateDb& db, const Bytes32& change_id) {
  return Settings::remove(db, change_id);
}

// Returns the first readable change of the owner in walk order, or nothing. With rows owned by B,
// A and A, asking for A yields the second, and the third is never visited.
Result<std::optional<records::TypeKSettingChange>> pending_type_k_setting_of_owner(const StateDb& db,
                                                                                  const AccountId& owner) {
  std::optional<records::TypeKSettingChange> found;
  TESMIR_TRY(Settings::walk_readable(db, {}, [&](ByteView, records::TypeKSettingChange&& c) {
    if (c.owner == owner) found = std::move(c);
    return !found;
  }));
  return found;
}

// The rows are taken when it opens, as one store iteration sees them.
Result<TypeKSettingIteration> TypeKSettingIteration::open(const StateDb& db) {
  // Raw rows are collected up front and decoded one at a time in next, so a change written or
  // removed in between does not alter the iteration.
  return TypeKSettingIteration(TESMIR_TRY(db.scan_prefix_collect(Tree::type_k_pending_settings, {})));
}

std::optional<records::TypeKSettingChange> TypeKSettingIteration::next() {
  while (pos_ < rows_.size()) {
    // The position moves on before decoding, so an unreadable row is reported once and not tried
    // again. With three rows and the middle one unreadable, the second call reports it and returns
    // the third, leaving pos_ at 3, and later calls return nothing.
    const auto& [k, v] = rows_[pos_++];
    auto c = Settings::Codec::decode(v);
    if (c) return std::move(*c);
    report_skipped_row(Tree::type_k_pending_settings, k, v, c.error());
  }
  return std::nullopt;
}

}  // namespace tesmir::state

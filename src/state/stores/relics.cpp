#include "state/stores/relics.hpp"

#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using namespace stores;
struct VowSpec : SpecDefaults {
  static constexpr Tree tree = Tree::relic_vows;
  // Any failure of a vow write carries its text as a storage error.
  using Codec = BinaryCodec<records::RelicVowRecord, Refusal::Storage>;
};
struct VowIndexSpec : SpecDefaults {
  static constexpr Tree tree = Tree::relic_vow_keeper_index;
  using Codec = RawCodec;
};
struct OfferSpec : SpecDefaults {
  static constexpr Tree tree = Tree::relic_offers;
  using Codec = JsonCodec<records::RelicOfferRecord, Refusal::Storage>;
};
using Vows = JournaledStore<VowSpec>;
using VowIndex = JournaledStore<VowIndexSpec>;
using Offers = IdStore<OfferSpec>;
}  // namespace

Result<void> put_relic_vow(StateDb& db, const records::RelicVowRecord& vow) {
  if (auto r = Vows::put(db, records::relic_vow_key(vow.relic_id, vow.keeper), vow); !r) return r;
  return VowIndex::put(db, records::relic_vow_keeper_index_key(vow.keeper, vow.relic_id), Bytes{});
}

Result<std::optional<records::RelicVowRecord>> get_relic_vow(const StateDb& db, const Bytes32& relic_id,
                                                             const AccountId& keeper) {
  return Vows::get(db, records::relic_vow_key(relic_id, keeper));
}

Result<void> put_relic_offer(StateDb& db, const records::RelicOfferRecord& offer) {
  return Offers::put(db, offer.offer_id, offer);
}

Result<std::optional<records::RelicOfferRecord>> get_relic_offer(const StateDb& db, const Bytes32& offer_id) {
  return Offers::get(db, offer_id);
}

Result<bool> iter_relic_offers(const StateDb& db, const Bytes32& relic_id) {
  bool found = false;
  auto r = Offers::walk_decodable(db, {}, [&](ByteView, records::RelicOfferRecord&& o) {
    found = o.relic_id == relic_id && o.status == records::RelicOfferStatus::Pending;
    return !found;
  });
  if (!r) return fail(r.error());
  return found;
}

std::vector<records::RelicOfferRecord> pending_relic_offers(const StateDb& db) {
  return Offers::collect_readable(db, {}, [](ByteView, const records::RelicOfferRecord& o) {
    return o.status == records::RelicOfferStatus::Pending;
  });
}

}  // namespace tesmir::state

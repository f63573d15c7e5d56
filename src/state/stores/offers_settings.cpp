#include "state/stores/offers_settings.hpp"

#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using namespace stores;
struct RevealSpec : SpecDefaults {
  static constexpr Tree tree = Tree::binding_offer_reveals;
  using Codec = RawCodec;
};
struct SettingSpec : SpecDefaults {
  static constexpr Tree tree = Tree::type_k_pending_settings;
  using Codec = BinaryCodec<records::TypeKSettingChange>;
};
using Reveals = JournaledStore<RevealSpec>;
using Settings = IdStore<SettingSpec>;
}  // namespace

Result<void> put_binding_offer_reveal(StateDb& db, const Bytes32& offer_id, const Bytes32& party, Balance amount) {
  Bytes key(offer_id.begin(), offer_id.end());
  key.insert(key.end(), party.begin(), party.end());
  return Reveals::put(db, key, wire::encode(amount));
}

Result<std::vector<std::pair<Bytes32, Balance>>> scan_binding_offer_reveals(const StateDb& db,
                                                                            const Bytes32& offer_id) {
  std::vector<std::pair<Bytes32, Balance>> out;
  auto r = Reveals::walk(db, offer_id, [&](ByteView k, Bytes&& v) {
    if (k.size() != 64 || v.size() < 16) return true;
    Bytes32 party;
    std::copy(k.begin() + 32, k.end(), party.begin());
    auto amount = wire::decode<Balance>(v);
    out.emplace_back(party, *amount);
    return true;
  });
  if (!r) return fail(r.error());
  return out;
}

Result<void> put_type_k_setting_change(StateDb& db, const records::TypeKSettingChange& change) {
  return Settings::put(db, change.change_id, change);
}

Result<void> remove_type_k_pending_setting(StateDb& db, const Bytes32& change_id) {
  return Settings::remove(db, change_id);
}

std::optional<records::TypeKSettingChange> pending_type_k_setting_of_owner(const StateDb& db, const AccountId& owner) {
  std::optional<records::TypeKSettingChange> found;
  Settings::walk_readable(db, {}, [&](ByteView, records::TypeKSettingChange&& c) {
    if (c.owner == owner) found = std::move(c);
    return !found;
  });
  return found;
}

// The rows are taken at construction, as one store iteration would see them; a failure of
// the store ends the rows there.
TypeKSettingIteration::TypeKSettingIteration(const StateDb& db)
    : rows_(db.scan_prefix_collect(Tree::type_k_pending_settings, {})) {}

std::optional<records::TypeKSettingChange> TypeKSettingIteration::next() {
  while (pos_ < rows_.size()) {
    auto c = Settings::Codec::decode(rows_[pos_++].second);
    if (c) return std::move(*c);
  }
  return std::nullopt;
}

}  // namespace tesmir::state

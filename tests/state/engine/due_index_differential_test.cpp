// The sweeps that read due indexes against the full walks they replace: the same random
// histories of offers, answers, lapses, waterfalls and a succession, with relic offers and
// Type-K changes coming due along the way, applied to two copies of the development genesis,
// one of them walking every tree. Both must refuse the same transactions and end with the
// same stored records and state roots.
#include <gtest/gtest.h>

#include <random>

#include "core/actions/offers.hpp"
#include "core/actions/succession.hpp"
#include "genesis/ceremony_fixture.hpp"
#include "state/engine/due_indexes.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/services.hpp"
#include "state/families/succession/succession.hpp"
#include "state/records/accounts/type_k_setting.hpp"
#include "state/records/relics/relic_offer.hpp"
#include "state/records/succession/estate.hpp"
#include "state/stores/offers/offers_settings.hpp"
#include "state/stores/accounts/type_k_settings.hpp"
#include "state/stores/relics/relics.hpp"
#include "state/stores/succession/inheritance_directives.hpp"

namespace tesmir::engine::testing {
namespace {


// Relic offers and Type-K changes that fall due during the history, some moved later.
void plant(World& w, Timestamp start, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const auto t0 = static_cast<std::uint64_t>(start);
  for (std::uint8_t i = 1; i <= 24; ++i) {
    records::RelicOfferRecord o;
    o.offer_id.fill(i);
    o.relic_id.fill(0x99);
    o.expires_at = t0 + rng() % 3'000;
    ASSERT_TRUE(state::put_relic_offer(*w.db, o));
    if (i % 5 == 0) {
      o.expires_at += 1'000;
      ASSERT_TRUE(state::put_relic_offer(*w.db, o));
    }
  }
  for (std::uint8_t i = 1; i <= 12; ++i) {
    records::TypeKSettingChange c;
    c.change_id.fill(static_cast<std::uint8_t>(0x40 + i));
    c.owner.bytes.fill(static_cast<std::uint8_t>(0xC0 + i % 3));  // no such account: the change only goes away
    if (i % 4 == 0) c.owner = w.keys[2].id;                        // disabled again: no send is deferred
    c.settle_at = t0 + rng() % 3'000;
    ASSERT_TRUE(state::put_type_k_setting_change(*w.db, c));
  }
  w.engine->supply_tracker.forget();
}

// A dormant estate with its directive, as a year of silence would leave it; `hash` receives
// the directive's hash.
void place_estate(World& w, const DevKey& estate, Timestamp now, Bytes32& hash) {
  auto stored = w.db->get_account(estate.id);
  ASSERT_TRUE(stored && *stored) << (stored ? "no estate account" : stored.error().message());
  records::Account a = **stored;
  a.last_active_epoch = static_cast<std::uint64_t>(now / 86'400) - 400;
  EXPECT_TRUE(w.db->put_account(a));
  records::InheritanceDirective d;
  d.owner = estate.id;
  d.bequests = {{w.keys[1].id, 40'000}, {w.keys[2].id, 70'000}};
  d.residuary_beneficiary = w.keys[0].id;
  d.abatement_pro_rata = true;
  d.directive_hash = inheritance_directive_hash(estate.id, d.bequests, w.keys[0].id, true);
  EXPECT_TRUE(state::put_inheritance_directive(*w.db, d));
  w.engine->supply_tracker.forget();
  hash = d.directive_hash;
}

TEST(EngineMendsDueIndexes, RandomHistoriesGiveTheSameStoreWithAndWithoutIndexes) {
  World indexed, walked;
  ASSERT_GE(indexed.keys.size(), 4u);
  walked.engine->sweep_full_walks = true;
  Timestamp now = kGenesisTs + 100;
  plant(indexed, now, 7);
  plant(walked, now, 7);
  const DevKey& estate = indexed.keys[3];
  Bytes32 directive, walked_directive;
  ASSERT_NO_FATAL_FAILURE(place_estate(indexed, estate, now, directive));
  ASSERT_NO_FATAL_FAILURE(place_estate(walked, estate, now, walked_directive));
  ASSERT_EQ(walked_directive, directive);

  std::mt19937_64 rng(20261218);
  std::vector<Bytes32> known;  // offers made so far and still pending
  std::vector<Bytes32> made;   // every offer made
  auto pending = [&](const Bytes32& id) {
    auto o = state::get_receive_consent_offer(*indexed.db, id);
    return o && *o && (*o)->status == records::OfferStatus::Pending;
  };
  int applied = 0, refused = 0;
  bool executed = false;
  for (int i = 0; i < 220; ++i) {
    // The estate stays silent until its succession runs, then comes back.
    const DevKey& from = indexed.keys[rng() % (executed ? 4 : 3)];
    // Now and then a long wait (within the skew a vertex may have past its parents).
    const Timestamp at = now + (rng() % 10 == 0 ? 280 : 3 + static_cast<Timestamp>(rng() % 40));
    std::erase_if(known, [&](const Bytes32& id) { return !pending(id); });
    std::vector<Action> actions;
    if (i == 30) {
      actions.push_back(Action(ExecuteSuccession{estate.id, directive}));
    } else {
      const int n = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < n; ++k) {
        const DevKey& other = indexed.keys[rng() % 4];
        const std::uint64_t amount = 1 + rng() % 50'000;
        switch (rng() % 7) {
          case 0:
            if (other.id == from.id) break;
            actions.push_back(Action(OfferValue{other.id, amount, static_cast<std::uint64_t>(at) + 20 + rng() % 300,
                                                std::nullopt}));
            break;
          case 1:
            actions.push_back(
                Action(CreateWaterfallOffer{amount, {other.id, indexed.keys[rng() % 4].id}, 30 + rng() % 120}));
            break;
          case 2:
            actions.push_back(Action(CreateOpenOffer{amount, 40 + rng() % 200, false, std::nullopt, std::nullopt}));
            break;
          case 3:
          case 4:
          case 5: {
            if (known.empty()) break;
            const Bytes32& id = known[rng() % known.size()];
            switch (rng() % 3) {
              case 0: actions.push_back(Action(AcceptOffer{id})); break;
              case 1: actions.push_back(Action(DeclineOffer{id, std::nullopt})); break;
              default: actions.push_back(Action(ClaimOpenOffer{id})); break;
            }
            break;
          }
          default:
            if (other.id != from.id) actions.push_back(transfer(other.id, amount));
            break;
        }
      }
    }
    if (actions.empty()) continue;
    const Transaction tx = indexed.tx(from, std::move(actions), at);
    ASSERT_EQ(walked.tips(), indexed.tips()) << i;
    auto a = apply_transaction(*indexed.engine, tx);
    auto b = apply_transaction(*walked.engine, tx);
    ASSERT_EQ(a.has_value(), b.has_value()) << i << ": " << (a ? b.error().message() : a.error().message());
    if (!a) {
      EXPECT_EQ(a.error(), b.error()) << i;
      ++refused;
      continue;
    }
    ++applied;
    now = at;
    if (i == 30) executed = true;
    ASSERT_EQ(*indexed.db->get_meta("latest_state_root"), *walked.db->get_meta("latest_state_root")) << i;
    // Every offer this transaction may have made, by the ids the verbs give them.
    for (std::uint32_t idx = 0; idx < tx.actions.size(); ++idx)
      for (const Bytes32& id : {receive_consent_offer_id(tx.tx_id, idx), derived_id(tx.tx_id.bytes, "waterfall_offer", idx),
                                derived_id(tx.tx_id.bytes, "open_offer", idx)})
        if (pending(id)) known.push_back(id), made.push_back(id);
    if (i == 30)
      for (const Bytes32& id : {derived_id(directive, "bequest", 0), derived_id(directive, "bequest", 1),
                                derived_id(directive, "residuary")})
        if (pending(id)) known.push_back(id), made.push_back(id);
    for (const Bytes32& id : std::vector<Bytes32>(known))
      for (const Bytes32& next : {cascade_offer_id(id), waterfall_advance_id(id)})
        if (pending(next) && std::find(made.begin(), made.end(), next) == made.end())
          known.push_back(next), made.push_back(next);
  }
  EXPECT_TRUE(executed);
  EXPECT_GT(applied, 70);
  EXPECT_GT(refused, 5);
  EXPECT_EQ(records_but_indexes(*indexed.db), records_but_indexes(*walked.db));
  auto ra = indexed.db->compute_state_root();
  auto rb = walked.db->compute_state_root();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(*ra, *rb);

  // The history reached every kind of ending the sweeps make.
  std::map<records::OfferStatus, int> endings;
  for (const Bytes32& id : made) endings[(*state::get_receive_consent_offer(*indexed.db, id))->status]++;
  for (auto s : {records::OfferStatus::Accepted, records::OfferStatus::Declined, records::OfferStatus::Lapsed,
                 records::OfferStatus::Returned})
    EXPECT_GT(endings[s], 0) << static_cast<int>(s);
  int relic_lapsed = 0;
  for (std::uint8_t i = 1; i <= 24; ++i) {
    Bytes32 id;
    id.fill(i);
    relic_lapsed += (*state::get_relic_offer(*indexed.db, id))->status == records::RelicOfferStatus::Lapsed;
  }
  EXPECT_GT(relic_lapsed, 10);

  // The same result is no proof that the index did the work: an offer long expired but filed
  // nowhere is lapsed by the world that walks and never seen by the one that reads its index.
  // (Its value comes out of the sender's balance, so the supply stays whole in both.)
  Bytes32 unfiled{};
  unfiled.fill(0xEE);
  std::optional<records::OfferStatus> ended[2];
  World* worlds[2] = {&indexed, &walked};
  for (int k = 0; k < 2; ++k) {
    World& w = *worlds[k];
    records::OfferRecord o;
    o.offer_id = unfiled;
    o.sender = w.keys[0].id;
    o.recipient = w.keys[1].id;
    o.amount_velkins = 5'000;
    o.created_at = static_cast<std::uint64_t>(now) - 100;
    o.expires_at = static_cast<std::uint64_t>(now) - 50;
    records::Account sender = **w.db->get_account(o.sender);
    sender.balance -= o.amount_velkins;
    ASSERT_TRUE(w.db->begin_atomic());
    ASSERT_TRUE(w.db->put_account(sender));
    ASSERT_TRUE(state::put_receive_consent_offer(*w.db, o));
    ASSERT_TRUE(state::unfile_receive_consent_offer(*w.db, o.expires_at, unfiled));
    ASSERT_TRUE(w.db->commit_atomic());
    w.engine->supply_tracker.forget();
    ASSERT_TRUE(apply_transaction(*w.engine, w.tx(w.keys[2], {transfer(w.keys[1].id, 1)}, now + 5)));
    ended[k] = (*state::get_receive_consent_offer(*w.db, unfiled))->status;
  }
  EXPECT_EQ(ended[0], records::OfferStatus::Pending) << "the indexed world walked the offers";
  EXPECT_EQ(ended[1], records::OfferStatus::Lapsed);
}

}  // namespace
}  // namespace tesmir::engine::testing

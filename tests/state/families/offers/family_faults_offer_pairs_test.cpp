// Two offer verbs on one offer (or on an offer and the one an earlier action made of it) in
// one signed transaction, through the driver on the development chain. An offer answered
// once is refused by every later answer of the transaction; an offer made by an earlier action
// (a waterfall's next hop) is read as that action staged it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/actions/offers.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/services.hpp"
#include "state/records/offers/offers.hpp"
#include "state/stores/offers/offers_settings.hpp"

namespace tesmir::engine::testing {
namespace {
namespace family_faults_offer_pairs {

using records::OfferStatus;
constexpr Balance kAmount = 4'000;

class FamilyFaultsOfferPairs : public ::testing::Test {
 protected:
  World w;
  Timestamp now = kGenesisTs + 100;
  Transaction last;

  const DevKey& me() { return w.keys[0]; }
  const DevKey& poster() { return w.keys[1]; }
  void SetUp() override { ASSERT_GE(w.keys.size(), 2u); }

  Result<void> send(const DevKey& from, std::vector<Action> actions) {
    now += 7;
    last = w.tx(from, std::move(actions), now);
    return apply_transaction(*w.engine, last);
  }
  std::optional<records::OfferRecord> offer(const Bytes32& id) {
    auto o = state::get_receive_consent_offer(*w.db, id);
    EXPECT_TRUE(o);
    return o ? *o : std::nullopt;
  }
};

enum class Made { Directed, Waterfall, Race, Judged };
enum class Verb { Accept, Decline, DeclineNext, AcceptNext, Claim, Award };

struct Pair {
  const char* name;
  Made made;
  Verb first, second;
  std::string_view refused;  // the transaction's refusal holds this text; empty: both apply
  OfferStatus first_status{}, second_status{};  // the offer, and the next hop where there is one
  Balance credited = 0;                         // to me by the pair
  Balance returned = 0;                         // to the poster by the pair
};

TEST_F(FamilyFaultsOfferPairs, EveryPairOfAnswersOnOneOffer) {
  using V = Verb;
  constexpr std::string_view kActed = "already acted on in this transaction";
  const std::vector<Pair> pairs = {
      // A directed offer to me: its first answer is its only one.
      {"accept, accept", Made::Directed, V::Accept, V::Accept, kActed},
      {"accept, decline", Made::Directed, V::Accept, V::Decline, kActed},
      {"decline, accept", Made::Directed, V::Decline, V::Accept, kActed},
      {"decline, decline", Made::Directed, V::Decline, V::Decline, kActed},
      // Open offers of mine: one claim or one award.
      {"claim, claim", Made::Race, V::Claim, V::Claim, kActed},
      {"award, award", Made::Judged, V::Award, V::Award, kActed},
      // A waterfall that names me twice: declining the first hop makes the second, and an
      // answer to the second later in the transaction finds the hop the decline made.
      {"decline hop, accept next", Made::Waterfall, V::Decline, V::AcceptNext, "", OfferStatus::Declined,
       OfferStatus::Accepted, kAmount, 0},
      {"decline hop, decline next", Made::Waterfall, V::Decline, V::DeclineNext, "", OfferStatus::Declined,
       OfferStatus::Declined, 0, kAmount},
      {"decline hop twice", Made::Waterfall, V::Decline, V::Decline, kActed},
      {"accept hop, accept a next never made", Made::Waterfall, V::Accept, V::AcceptNext, "offer not found"},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    const bool mine = p.made == Made::Race || p.made == Made::Judged;
    Action make = Action(CreateOpenOffer{kAmount, std::nullopt, p.made == Made::Judged, std::nullopt, std::nullopt});
    if (p.made == Made::Directed)
      make = Action(OfferValue{me().id, kAmount, static_cast<std::uint64_t>(now) + 86'400, std::nullopt});
    if (p.made == Made::Waterfall) make = Action(CreateWaterfallOffer{kAmount, {me().id, me().id}, std::nullopt});
    auto made = send(mine ? me() : poster(), {make});
    ASSERT_TRUE(made) << made.error().message();
    Bytes32 id{};
    switch (p.made) {
      case Made::Directed: id = receive_consent_offer_id(last.tx_id, 0); break;
      case Made::Waterfall: id = derived_id(last.tx_id.bytes, "waterfall_offer", 0); break;
      default: id = derived_id(last.tx_id.bytes, "open_offer", 0); break;
    }
    const Bytes32 next = waterfall_advance_id(id);
    const auto act = [&](Verb v) {
      switch (v) {
        case V::Accept: return Action(AcceptOffer{id});
        case V::Decline: return Action(DeclineOffer{id, std::nullopt});
        case V::AcceptNext: return Action(AcceptOffer{next});
        case V::DeclineNext: return Action(DeclineOffer{next, std::nullopt});
        case V::Claim: return Action(ClaimOpenOffer{id});
        case V::Award: return Action(AwardOpenOffer{id, me().id});
      }
      return Action(AcceptOffer{id});
    };
    const Balance mine_before = w.balance_of(me().id), poster_before = w.balance_of(poster().id);
    auto r = send(me(), {act(p.first), act(p.second)});
    if (!p.refused.empty()) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(p.refused), std::string::npos) << r.error().message();
      EXPECT_EQ(offer(id)->status, OfferStatus::Pending);
      EXPECT_EQ(w.balance_of(me().id), mine_before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(offer(id)->status, p.first_status);
    ASSERT_TRUE(offer(next).has_value());
    EXPECT_EQ(offer(next)->status, p.second_status);
    EXPECT_EQ(w.balance_of(me().id), mine_before + p.credited);
    EXPECT_EQ(w.balance_of(poster().id), poster_before + p.returned);
  }
}

}  // namespace family_faults_offer_pairs
}  // namespace
}  // namespace tesmir::engine::testing

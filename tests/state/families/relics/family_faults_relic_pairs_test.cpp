// Two verbs of a relic's holder on one relic in one signed transaction, through the driver on
// the development chain: each later action sees the relic as the earlier one left it, so a
// relic melted, listed, offered or pledged moves no other way in the same transaction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/families/relics/relic_world.hpp"

namespace tesmir::engine::testing {
namespace {
namespace family_faults_relic_pairs {

class FamilyFaultsRelicPairs : public RelicWorld {};

enum class Verb { Melt, List, Offer, Pledge };

TEST_F(FamilyFaultsRelicPairs, EveryPairOfMovesOnOneRelic) {
  struct Pair {
    Verb first, second;
    TesmirError refused;
  };
  using V = Verb;
  const std::vector<Pair> pairs = {
      {V::Melt, V::Melt, TesmirError::RelicNotLive()},
      {V::Melt, V::List, TesmirError::RelicNotLive()},
      {V::Melt, V::Offer, TesmirError::RelicNotLive()},
      {V::Melt, V::Pledge, TesmirError::RelicNotLive()},
      {V::List, V::Melt, TesmirError::RelicSaleExists()},
      {V::List, V::List, TesmirError::RelicSaleExists()},
      {V::List, V::Offer, TesmirError::RelicSaleExists()},
      {V::List, V::Pledge, TesmirError::RelicSaleExists()},
      {V::Offer, V::Melt, TesmirError::RelicMeltTransferPending()},
      {V::Offer, V::List, TesmirError::RelicTransferAlreadyPending()},
      {V::Offer, V::Offer, TesmirError::RelicTransferAlreadyPending()},
      {V::Offer, V::Pledge, TesmirError::RelicTransferAlreadyPending()},
      {V::Pledge, V::Melt, TesmirError::RelicPledged()},
      {V::Pledge, V::List, TesmirError::RelicPledged()},
      {V::Pledge, V::Offer, TesmirError::RelicPledged()},
      {V::Pledge, V::Pledge, TesmirError::RelicAlreadyPledged()},
  };
  policy(b(), 2);  // offers to B wait for its answer
  std::uint8_t n = 0;
  for (const Pair& p : pairs) {
    const Bytes32 id = id_of(++n);
    SCOPED_TRACE(std::to_string(static_cast<int>(p.first)) + " then " + std::to_string(static_cast<int>(p.second)));
    ok(a(), {Action(backed(id, 7'000))});
    const auto act = [&](Verb v) {
      switch (v) {
        case V::Melt: return Action(RelicMelt{id});
        case V::List: return Action(RelicListForSale{id, 10, std::nullopt, std::nullopt});
        case V::Offer: return offer_to(id, b().id);
        case V::Pledge: return Action(RelicPledge{id, id_of(200), b().id, std::nullopt});
      }
      return Action(RelicMelt{id});
    };
    const records::RelicRecord before = relic(id);
    const Balance mine = w.balance_of(a().id);
    auto r = send(a(), {act(p.first), act(p.second)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), p.refused) << r.error().message();
    EXPECT_EQ(relic(id), before);
    EXPECT_EQ(w.balance_of(a().id), mine);
    // The first alone applies.
    auto one = send(a(), {act(p.first)});
    EXPECT_TRUE(one) << one.error().message();
  }
}

}  // namespace family_faults_relic_pairs
}  // namespace
}  // namespace tesmir::engine::testing

// The pending-offer index of relics against the walk of every offer it replaces: random
// offers and status changes over a few relics, the two asked after every write, before and
// after the index is first built over the offers already stored.
#include <gtest/gtest.h>

#include <random>

#include "genesis/ceremony_fixture.hpp"
#include "state/db.hpp"
#include "state/records/relics/relic_offer.hpp"
#include "state/stores/relics/relics.hpp"

namespace tesmir::state {
namespace {
namespace relic_offer_pending_cases {

using records::RelicOfferRecord;
using records::RelicOfferStatus;

TEST(RelicOffersPendingIndex, AgreesWithTheWalkThroughRandomHistories) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    genesis::testing::ScratchDir dir;
    auto db = StateDb::open(dir.path);
    ASSERT_TRUE(db);
    std::mt19937_64 rng(seed);
    std::vector<RelicOfferRecord> offers;
    const auto relic = [](std::uint64_t n) {
      Bytes32 id{};
      id[0] = static_cast<std::uint8_t>(n);
      return id;
    };
    for (int step = 0; step < 300; ++step) {
      if (step == 50) {
        ASSERT_TRUE(relic_offers_due(**db, 0));
      }
      RelicOfferRecord o;
      if (offers.empty() || rng() % 3 == 0) {
        o.offer_id.fill(0);
        o.offer_id[0] = static_cast<std::uint8_t>(step);
        o.offer_id[1] = static_cast<std::uint8_t>(step >> 8);
        o.relic_id = relic(rng() % 6);
        o.expires_at = 1'000 + rng() % 100;
        o.status = RelicOfferStatus::Pending;
        offers.push_back(o);
      } else {
        RelicOfferRecord& old = offers[rng() % offers.size()];
        old.status = static_cast<RelicOfferStatus>(rng() % 4);
        o = old;
      }
      ASSERT_TRUE(put_relic_offer(**db, o));
      for (std::uint64_t r = 0; r < 6; ++r) {
        auto fast = has_pending_relic_offer(**db, relic(r));
        auto walk = has_pending_relic_offer_walk(**db, relic(r));
        ASSERT_TRUE(fast && walk);
        ASSERT_EQ(*fast, *walk) << "seed " << seed << " step " << step << " relic " << r;
      }
    }
  }
}

}  // namespace relic_offer_pending_cases
}  // namespace
}  // namespace tesmir::state

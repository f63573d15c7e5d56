// What a store remembers of the rows its lenient walks passed over, of the banners it wrote and
// of the fallback walks it ran belongs to that store: two stores open in one process, as the
// suites open them, each report and count their own, and a store opened again starts afresh.
#include <gtest/gtest.h>

#include "state/db_test_util.hpp"
#include "state/db_trees.hpp"
#include "state/engine/supply_check.hpp"
#include "state/stores/offers/type_k_senders.hpp"
#include "state/stores/timelocks/lock_accounts.hpp"
#include "state/stores/offers/offers_settings.hpp"
#include "state/stores_fixture.hpp"

namespace tesmir::state::test {
namespace {

TEST(OutsideFaultsStoreNotes, AnUndecodableRowIsReportedOncePerStore) {
  StoreDb a, b;
  auto k = id32(0x6B);
  const Bytes key(k.begin(), k.end());
  dbtest::LogCapture log;
  auto reports = [&] {
    std::size_t n = 0;
    for (const auto& l : log.lines()) n += l.find("passing over an undecodable stored record") != std::string::npos;
    return n;
  };
  for (StateDb* db : {&*a, &*b}) {
    ASSERT_OK(put_receive_consent_offer(*db, records::OfferRecord{}));
    raw_put(*db, Tree::receive_consent_offers, key, Bytes{0x6B, 0x01});
  }
  for (int i = 0; i < 2; ++i) ASSERT_EQ(pending_receive_consent_offers(*a).value().size(), 1u);
  EXPECT_EQ(reports(), 1u);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(pending_receive_consent_offers(*b).value().size(), 1u);
  EXPECT_EQ(reports(), 2u) << "the same row in another store is that store's to report";
  a.reopen();
  ASSERT_EQ(pending_receive_consent_offers(*a).value().size(), 1u);
  EXPECT_EQ(reports(), 3u) << "a store opened again has reported nothing yet";
}

// A read answered from the walk because the figures are not built is counted by the store it
// walked.
TEST(OutsideFaultsStoreNotes, AFallbackWalkIsCountedByTheStoreItWalked) {
  StoreDb a, b;
  ASSERT_FALSE(*sent_lock_figures_built(*a));
  ASSERT_TRUE(sent_lock_figures(*a, acct(0x11)));
  ASSERT_TRUE(sent_lock_figures(*a, acct(0x12)));
  EXPECT_EQ(sent_lock_figure_walks(*a), 2u);
  EXPECT_EQ(sent_lock_figure_walks(*b), 0u);
  ASSERT_FALSE(*type_k_sender_index_built(*b));
  ASSERT_TRUE(pending_type_k_sends_of(*b, acct(0x11)));
  EXPECT_EQ(type_k_sender_walks(*b), 1u);
  EXPECT_EQ(type_k_sender_walks(*a), 0u);
  a.reopen();
  b.reopen();
  EXPECT_EQ(sent_lock_figure_walks(*a), 0u);
  EXPECT_EQ(type_k_sender_walks(*b), 0u);
}

// A supply check run for remote callers writes its banner at most once a minute for each
// store: a second failing check of the same store is quiet, the first of another is not.
TEST(OutsideFaultsStoreNotes, TheLimitedSupplyBannerIsEachStoresOwn) {
  StoreDb a, b;
  dbtest::LogCapture log;
  auto banners = [&] {
    std::size_t n = 0;
    for (const auto& l : log.lines()) n += l.find("SUPPLY INVARIANT COULD NOT BE COMPUTED") != std::string::npos;
    return n;
  };
  for (StateDb* db : {&*a, &*b})
    db->set_store_fault({{}, [](Tree t, ByteView k) -> std::optional<std::string> {
                           if (t == Tree::meta && std::string(k.begin(), k.end()) == "cumulative_burns")
                             return "disk read error";
                           return std::nullopt;
                         }});
  for (int i = 0; i < 2; ++i) {
    auto r = engine::assert_absolute_supply_invariant(*a, engine::SupplyBanner::Limited);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(*r) << "the check could not be computed";
  }
  EXPECT_EQ(banners(), 1u);
  auto other = engine::assert_absolute_supply_invariant(*b, engine::SupplyBanner::Limited);
  ASSERT_TRUE(other && *other);
  EXPECT_EQ(banners(), 2u) << "another store's first failing check writes its banner";
  for (StateDb* db : {&*a, &*b}) db->set_store_fault({});
}

}  // namespace
}  // namespace tesmir::state::test

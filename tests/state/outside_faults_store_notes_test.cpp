// What a store remembers of the rows its lenient walks passed over belongs to that store: two
// stores open in one process, as the suites open them, each report their own undecodable row,
// and a store opened again reports it once more.
#include <gtest/gtest.h>

#include "state/db_test_util.hpp"
#include "state/db_trees.hpp"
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

}  // namespace
}  // namespace tesmir::state::test

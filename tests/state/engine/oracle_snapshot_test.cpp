// The snapshot refresh after a submission: the median of the last hour's prices, kept only
// with enough of them.
#include <gtest/gtest.h>

#include "state/engine/dispatch_fixture.hpp"
#include "state/engine/oracle_snapshot.hpp"
#include "state/stores/oracle.hpp"

namespace tesmir::engine {
namespace {

using testing::acct;

constexpr Timestamp kOracleNow = 1789040036 + 9000;

struct Snapshot : testing::DispatchDb {
  void submit(std::string_view pair, std::uint8_t who, std::uint64_t price, Timestamp at) {
    ASSERT_TRUE(state::put_oracle_submission(*db, records::OracleSubmission{acct(who), std::string(pair), price, at}));
  }
  std::optional<records::OracleSnapshot> snapshot(std::string_view pair) {
    auto s = state::get_oracle_snapshot(*db, state::ByteView(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()));
    EXPECT_TRUE(s.has_value());
    return s ? *s : std::nullopt;
  }
};

TEST_F(Snapshot, MedianOfTheFreshSubmissions) {
  submit("QV/USD", 1, 100, kOracleNow);
  submit("QV/USD", 2, 300, kOracleNow - 3600);  // exactly an hour old: still counts
  ASSERT_TRUE(refresh_oracle_snapshot(*db, "QV/USD", kOracleNow));
  EXPECT_FALSE(snapshot("QV/USD")) << "two prices are not enough";
  submit("QV/USD", 3, 200, kOracleNow + 50);  // dated ahead: counts
  submit("QV/USD", 4, 999, kOracleNow - 3601);
  submit("QV/USDX", 5, 1, kOracleNow);  // a longer pair sharing the prefix
  ASSERT_TRUE(refresh_oracle_snapshot(*db, "QV/USD", kOracleNow));
  auto s = snapshot("QV/USD");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->price_cents, 200u);
  EXPECT_EQ(s->num_submissions, 3u);
  EXPECT_EQ(s->updated_at, static_cast<std::uint64_t>(kOracleNow));
  EXPECT_EQ(s->snapshot_version, 1u);

  // An even count takes the upper middle; fewer than three later leaves the last snapshot.
  for (std::uint8_t i = 1; i <= 4; ++i) submit("A/B", i, i, kOracleNow);
  ASSERT_TRUE(refresh_oracle_snapshot(*db, "A/B", kOracleNow));
  EXPECT_EQ(snapshot("A/B")->price_cents, 3u);
  ASSERT_TRUE(refresh_oracle_snapshot(*db, "A/B", kOracleNow + 4000));
  EXPECT_EQ(snapshot("A/B")->price_cents, 3u);
  EXPECT_EQ(snapshot("A/B")->updated_at, static_cast<std::uint64_t>(kOracleNow));
}

}  // namespace
}  // namespace tesmir::engine

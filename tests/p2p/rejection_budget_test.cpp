#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "p2p/rejection_budget.hpp"

namespace tesmir::p2p {
namespace {

TEST(RejectionBudget, ReachesTheLimitOnTheSixtyFourthAndStaysThereUntilReset) {
  RejectionBudget b;
  EXPECT_EQ(b.limit(), 64u);
  EXPECT_EQ(b.rejections("peer-a"), 0u);
  b.reset("never-charged");
  for (int i = 1; i < 64; ++i) EXPECT_FALSE(b.record_rejection("peer-a")) << i;
  EXPECT_TRUE(b.record_rejection("peer-a"));
  EXPECT_TRUE(b.record_rejection("peer-a"));
  EXPECT_EQ(b.rejections("peer-a"), 65u);
  EXPECT_EQ(b.rejections("peer-b"), 0u);
  b.reset("peer-a");
  EXPECT_EQ(b.rejections("peer-a"), 0u);
  EXPECT_FALSE(b.record_rejection("peer-a"));
  EXPECT_EQ(b.rejections("peer-a"), 1u);
}

TEST(RejectionBudget, CopiesShareOneMapAcrossThreads) {
  RejectionBudget a(1'000'000);
  RejectionBudget b = a;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10'000; ++i) (t % 2 ? a : b).record_rejection("p");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(a.rejections("p"), 40'000u);
  EXPECT_EQ(b.rejections("p"), 40'000u);
}

TEST(RejectionBudget, FreshPeersCannotGrowTheMapWithoutBoundAndExhaustedOnesAreKept) {
  RejectionBudget b(2, 100);
  b.record_rejection("bad");
  EXPECT_TRUE(b.record_rejection("bad"));
  for (int i = 0; i < 1'000; ++i) b.record_rejection("fresh-" + std::to_string(i));
  EXPECT_LE(b.tracked(), 100u);
  EXPECT_TRUE(b.record_rejection("bad"));  // still at the limit: disconnected again at once
  EXPECT_EQ(b.rejections("bad"), 3u);
}

// Churning identities never frees the peer that is being charged: when the map is full the
// least recently charged goes, below the limit first, and every other count stays.
TEST(NetworkMendsRejectionBudget, ChurnEvictsTheLeastRecentlyChargedAndKeepsTheRest) {
  RejectionBudget b(3, 100);
  b.record_rejection("bad");
  for (int i = 0; i < 98; ++i) b.record_rejection("old-" + std::to_string(i));
  EXPECT_FALSE(b.record_rejection("bad"));  // 2 of 3, and now the most recently charged
  for (int i = 0; i < 50; ++i) b.record_rejection("fresh-" + std::to_string(i));
  EXPECT_EQ(b.tracked(), 100u);
  EXPECT_EQ(b.rejections("bad"), 2u);
  EXPECT_TRUE(b.record_rejection("bad"));
  EXPECT_EQ(b.rejections("old-0"), 0u);   // the least recently charged went first
  EXPECT_EQ(b.rejections("old-97"), 1u);  // the rest kept theirs
  EXPECT_EQ(b.rejections("fresh-49"), 1u);

  // Every tracked peer at the limit: the least recently charged of them goes, one a newcomer.
  RejectionBudget all(1, 10);
  for (int i = 0; i < 10; ++i) all.record_rejection("x-" + std::to_string(i));
  all.record_rejection("newcomer");
  EXPECT_EQ(all.tracked(), 10u);
  EXPECT_EQ(all.rejections("x-0"), 0u);
  for (int i = 1; i < 10; ++i) EXPECT_EQ(all.rejections("x-" + std::to_string(i)), 1u) << i;
}

}  // namespace
}  // namespace tesmir::p2p

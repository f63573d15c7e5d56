// Answering a peer that has fallen behind: which vertices, in what order, in what batches.
#include "node/backfill.hpp"

#include <gtest/gtest.h>

#include "dag/vertex.hpp"
#include "state/db.hpp"
#include "state/db_test_util.hpp"

namespace tesmir::node {
namespace {

TxId id_of(std::uint32_t n) {
  TxId t;
  t.bytes.fill(0);
  t.bytes[0] = static_cast<std::uint8_t>(n >> 24);
  t.bytes[1] = static_cast<std::uint8_t>(n >> 16);
  t.bytes[2] = static_cast<std::uint8_t>(n >> 8);
  t.bytes[3] = static_cast<std::uint8_t>(n);
  return t;
}

TEST(BackfillOrder, ParentsFirstShallowestFirstThenById) {
  // 3 and 1 at depth 0 (1 has the lower id), 2 is a child of both, 4 names itself and 2 twice.
  const std::vector<BackfillItem> items = {
      {id_of(3), {}, 0},
      {id_of(2), {id_of(3), id_of(1), id_of(99)}, 1},
      {id_of(1), {}, 0},
      {id_of(4), {id_of(4), id_of(2), id_of(2)}, 2},
  };
  EXPECT_EQ(backfill_collect_batch(items, 100), (std::vector<std::size_t>{2, 0, 1, 3}));
  EXPECT_EQ(backfill_collect_batch(items, 2), (std::vector<std::size_t>{2, 0}));
  // A parent cycle never comes out.
  const std::vector<BackfillItem> cycle = {{id_of(1), {id_of(2)}, 0}, {id_of(2), {id_of(1)}, 0}, {id_of(3), {}, 5}};
  EXPECT_EQ(backfill_collect_batch(cycle, 100), (std::vector<std::size_t>{2}));
}

class BackfillStore : public ::testing::Test {
 protected:
  // A chain of `n` vertices, each the child of the one before.
  void chain(std::uint32_t n) {
    for (std::uint32_t i = 1; i <= n; ++i) {
      Transaction tx;
      tx.tx_id = id_of(i);
      if (i > 1) tx.parents = {id_of(i - 1)};
      tx.timestamp = 1789040036 + i;
      ASSERT_TRUE(db->put_vertex(dag::applied_vertex(std::move(tx), i - 1, 1789040036 + i, Bytes32{}, std::nullopt)));
    }
  }
  state::dbtest::TempDir tmp;
  std::shared_ptr<state::StateDb> db = state::dbtest::open_ok(tmp.path);
};

TEST_F(BackfillStore, BatchesCarryWhatRemains) {
  chain(20);
  const auto a = plan_backfill(*db, std::vector<TxId>{});
  EXPECT_EQ(a.total, 20u);
  EXPECT_EQ(a.window, 20u);
  ASSERT_EQ(a.batches.size(), 3u);
  EXPECT_EQ(a.batches[0].vertices.size(), 8u);
  EXPECT_EQ(a.batches[2].vertices.size(), 4u);
  EXPECT_EQ(a.batches[0].remaining, 12u);
  EXPECT_EQ(a.batches[1].remaining, 4u);
  EXPECT_EQ(a.batches[2].remaining, 0u);
  // The first vertex sent is the root of the chain.
  auto first = decode_wire(a.batches[0].vertices[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tx_id, id_of(1));

  // Knowing vertex 15 means knowing its ancestors: only 16..20 are missing.
  const auto b = plan_backfill(*db, std::vector<TxId>{id_of(15)});
  EXPECT_EQ(b.total, 5u);
  // Knowing the tip: nothing is missing and nothing is sent.
  const auto c = plan_backfill(*db, std::vector<TxId>{id_of(20)});
  EXPECT_EQ(c.total, 0u);
  EXPECT_TRUE(c.batches.empty());
}

TEST_F(BackfillStore, OneAnswerIsAtMost512EvenForUnknownTips) {
  chain(600);
  for (const std::vector<TxId>& tips : {std::vector<TxId>{}, std::vector<TxId>{id_of(1'000'000)}}) {
    const auto a = plan_backfill(*db, tips);
    EXPECT_EQ(a.total, 600u);
    EXPECT_EQ(a.window, 512u);
    ASSERT_EQ(a.batches.size(), 64u);
    EXPECT_EQ(a.batches.back().remaining, 88u);
  }
}

TEST_F(BackfillStore, CooldownAndMeteredNodes) {
  chain(3);
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  BackfillServer server(true);
  EXPECT_EQ(server.answer(*db, {}, t0).size(), 1u);
  EXPECT_TRUE(server.answer(*db, {}, t0 + std::chrono::milliseconds(1500)).empty());
  EXPECT_EQ(server.answer(*db, {}, t0 + std::chrono::seconds(2)).size(), 1u);
  BackfillServer metered(false);
  EXPECT_TRUE(metered.answer(*db, {}, t0).empty());
}

}  // namespace
}  // namespace tesmir::node

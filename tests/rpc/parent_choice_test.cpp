// Parent choice over the stored DAG tips.
#include <gtest/gtest.h>

#include <vector>

#include "dag/vertex.hpp"
#include "rpc/parent_choice.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "support/temp_dir.hpp"

namespace tesmir::rpc {
namespace {

// Each byte is n, so byte order of the ids agrees with the order of the small numbers used in the
// tests.
TxId id(std::uint8_t n) {
  TxId t;
  t.bytes.fill(n);
  return t;
}

struct Tips : ::testing::Test {
  tesmir::test::TempDir tmp;
  // Declared after tmp on purpose: members are built in order and destroyed in reverse, so the
  // folder exists before the database opens and outlasts it.
  std::unique_ptr<state::StateDb> db = [this] {
    auto d = state::StateDb::open(tmp.path);
    EXPECT_TRUE(d);
    return std::move(*d);
  }();

  void tip(std::uint8_t n, std::optional<Timestamp> ts) {
    ASSERT_TRUE(db->add_dag_tip(id(n)));
    // Without a timestamp only the tip entry is written, which leaves a tip whose vertex is not
    // stored.
    if (!ts) return;
    Transaction tx;
    tx.tx_id = id(n);
    tx.timestamp = *ts;
    ASSERT_TRUE(db->put_vertex(dag::applied_vertex(std::move(tx), 1, *ts, Bytes32{}, std::nullopt)));
  }
  std::vector<TxId> chosen() {
    auto r = choose_parents(*db);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : std::vector<TxId>{};
  }
};

std::vector<TxId> ids(std::initializer_list<int> ns) {
  std::vector<TxId> out;
  for (int n : ns) out.push_back(id(static_cast<std::uint8_t>(n)));
  return out;
}

TEST_F(Tips, NoTipsGiveAnEmptyList) { EXPECT_TRUE(chosen().empty()); }

// None of these tips has a vertex, yet all are returned. Up to eight tips need no choice, so no
// ages are looked up.
TEST_F(Tips, EightTipsAreTakenAsTheyAreWithoutReadingVertices) {
  for (int n = 1; n <= 8; ++n) tip(static_cast<std::uint8_t>(n), std::nullopt);
  EXPECT_EQ(chosen(), ids({1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(Tips, NineTipsKeepTheSevenOldestAndTheNewest) {
  // Ages run against the id order so that the sort by age is visible.
  for (int n = 1; n <= 9; ++n) tip(static_cast<std::uint8_t>(n), 1000 - n);
  // Oldest are 9..3 (ages 991..997), newest is 1 (999); 2 (998) is the second-newest.
  EXPECT_EQ(chosen(), ids({1, 3, 4, 5, 6, 7, 8, 9}));
}

// With equal ages the id decides: 1 to 7 count as the oldest and 10 as the newest, so 8 and 9 drop
// out.
TEST_F(Tips, EqualAgesKeepTheSevenSmallestIdsAndTheLargest) {
  for (int n = 1; n <= 10; ++n) tip(static_cast<std::uint8_t>(n), 500);
  EXPECT_EQ(chosen(), ids({1, 2, 3, 4, 5, 6, 7, 10}));
}

// Nine tips force the choice by age, where only tips with a stored vertex can compete. One is
// left, and it is returned alone.
TEST_F(Tips, TipsWithoutVerticesTakeNoPart) {
  for (int n = 1; n <= 9; ++n) tip(static_cast<std::uint8_t>(n), n == 4 ? std::optional<Timestamp>(10) : std::nullopt);
  EXPECT_EQ(chosen(), ids({4}));
}

TEST_F(Tips, NineTipsWithoutVerticesRefuse) {
  for (int n = 1; n <= 9; ++n) tip(static_cast<std::uint8_t>(n), std::nullopt);
  auto r = choose_parents(*db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "storage error: no DAG tip has a stored vertex; refusing to choose parents");
}

TEST_F(Tips, AnUnreadableVertexAmongNineFailsTheChoice) {
  for (int n = 1; n <= 9; ++n) tip(static_cast<std::uint8_t>(n), 100 + n);
  const TxId broken = id(5);
  // The tip and its key stay in place and only the value is replaced by bytes that do not decode,
  // so this differs from a missing vertex, which would be passed over.
  ASSERT_TRUE(db->journaled_put(state::Tree::vertices, broken.bytes, Bytes{0xFF, 0x01}));
  auto r = choose_parents(*db);
  ASSERT_FALSE(r);
  auto direct = db->get_vertex(broken);
  ASSERT_FALSE(direct);
  // The decode error of the direct read has to come through the choice unchanged.
  EXPECT_EQ(r.error().message(), direct.error().message());
}

}  // namespace
}  // namespace tesmir::rpc

// The account view reads its pending sent-lock figures from the kept entries: a sum past 128
// bits fails as the walk's checked addition fails, a row that does not decode fails the view as
// the strict walk does, a spoiled entry is a storage error, and a store whose figures were never
// built answers from the walk and counts it.
#include <gtest/gtest.h>

#include "core/int128.hpp"
#include "rpc/bodies/reads.hpp"
#include "rpc/reads_fixture.hpp"
#include "state/db_trees.hpp"
#include "state/stores/timelocks/lock_accounts.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::rpc {
namespace {

using test::filled_id;

class RpcScaleAccountReads : public test::ReadsDb {
 protected:
  std::string text_of(const AccountId& id) {
    auto v = get_account(*db, id.to_b58());
    if (!v) return v.error().message;
    return *v ? to_decimal((*v)->locked_velkins) : "absent";
  }
  std::string walked(const AccountId& id) {
    auto f = state::walk_sent_lock_figures(*db, id);
    if (!f) return f.error().message();
    if (f->carry != 0) return "arithmetic overflow: RPC pending timelock sum would overflow";
    return to_decimal(f->pending_velkins);
  }
};

TEST_F(RpcScaleAccountReads, DerivedFiguresAnswerAsTheWalk) {
  const AccountId alice = filled_id(1), bob = filled_id(2);
  put_account(alice, 10, 1);
  put_account(bob, 10, 1);
  const u128 half = u128{1} << 127;
  put_lock(0x10, alice, half, true);
  put_lock(0x11, alice, 5, true);
  put_lock(0x12, bob, 7, true);
  EXPECT_EQ(text_of(alice), to_decimal(half + 5));
  // A third amount carries the sum past 128 bits: the view fails with the walk's text.
  put_lock(0x13, alice, half, true);
  EXPECT_EQ(text_of(alice), "arithmetic overflow: RPC pending timelock sum would overflow");
  EXPECT_EQ(text_of(alice), walked(alice));
  EXPECT_EQ(text_of(bob), "7");
  // Settled: out of the sum, and the carry with it.
  put_lock(0x13, alice, half, false);
  EXPECT_EQ(text_of(alice), to_decimal(half + 5));

  // A row that does not decode, written by a writer, fails every view as the walk fails.
  Bytes32 row;
  row.fill(0x12);
  committed([&] {
    ASSERT_TRUE(state::transition_timelock(*db, row, [](state::ByteView) { return state::AtomicRewrite::rewrite(Bytes{1, 2, 3}); }));
  });
  const std::string refused = walked(bob);
  EXPECT_TRUE(refused.starts_with("serialization error")) << refused;
  EXPECT_EQ(text_of(bob), refused);
  EXPECT_EQ(text_of(alice), refused);
  put_lock(0x12, bob, 9, true);  // the writer mends it
  EXPECT_EQ(text_of(bob), "9");
  EXPECT_EQ(text_of(alice), walked(alice));

  // A kept entry of the wrong shape is the store's fault, never a figure.
  Bytes key{0x02};
  key.insert(key.end(), bob.bytes.begin(), bob.bytes.end());
  const auto kept = db->get(state::Tree::timelock_by_account, key);
  ASSERT_TRUE(kept && *kept);
  ASSERT_TRUE(state::raw_store(*db).insert(state::Tree::timelock_by_account, key, Bytes{1}));
  EXPECT_EQ(text_of(bob), "storage error: time-lock sent figures do not match the locks");
  ASSERT_TRUE(state::raw_store(*db).insert(state::Tree::timelock_by_account, key, **kept));
  EXPECT_EQ(text_of(bob), "9");

  // A store written before the figures existed answers from the walk, counted.
  ASSERT_TRUE(state::raw_store(*db).remove(state::Tree::timelock_by_account, Bytes{0x02}));
  ASSERT_FALSE(*state::sent_lock_figures_built(*db));
  const std::uint64_t walks = state::sent_lock_figure_walks(*db);
  EXPECT_EQ(text_of(bob), "9");
  EXPECT_EQ(state::sent_lock_figure_walks(*db), walks + 1);
  committed([&] { ASSERT_TRUE(state::ensure_lock_account_index(*db)); });
  EXPECT_EQ(text_of(alice), to_decimal(half + 5));
  EXPECT_EQ(text_of(bob), "9");
  EXPECT_EQ(state::sent_lock_figure_walks(*db), walks + 1);
}

}  // namespace
}  // namespace tesmir::rpc

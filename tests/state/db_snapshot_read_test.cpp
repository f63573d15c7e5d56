// A pinned snapshot: the thread that pinned it reads every tree as it stood when it was taken
// (point reads, scans and the strict walks), other threads and the thread after the pin
// ends read the live store, and pins nest; and the base an open bracket keeps of the state
// before it, for readers that arrive while it is open.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "state/db.hpp"
#include "state/db_test_util.hpp"
#include "state/db_trees.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::state {
namespace {
namespace snapshot_read_cases {

using namespace dbtest;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::optional<std::string> meta(const StateDb& db, std::string_view key) {
  auto v = db.get_meta(key);
  EXPECT_TRUE(v);
  if (!v || !*v) return std::nullopt;
  return std::string((*v)->begin(), (*v)->end());
}
std::size_t locks(const StateDb& db) {
  std::size_t n = 0;
  EXPECT_TRUE(state::walk_all_timelocks(db, [&](records::TimeLockContract&&) { return ++n, true; }));
  return n;
}
void put_lock(StateDb& db, std::uint8_t id) {
  records::TimeLockContract c;
  c.id.bytes.fill(id);
  ASSERT_TRUE(raw_store(db).insert(Tree::timelocks, c.id.bytes, records::encode_timelock_contract(c)));
}

TEST(RpcTimeLocksSnapshotRead, ThePinningThreadReadsTheStateOfItsPin) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  ASSERT_TRUE(db->put_meta("k", text("one")));
  put_lock(*db, 1);
  {
    const auto outer = db->pin_snapshot();
    ASSERT_TRUE(db->put_meta("k", text("two")));
    ASSERT_TRUE(db->put_meta("added", text("x")));
    put_lock(*db, 2);
    EXPECT_EQ(meta(*db, "k"), "one");
    EXPECT_EQ(meta(*db, "added"), std::nullopt);
    EXPECT_EQ(locks(*db), 1u);
    auto scanned = db->scan_prefix_collect(Tree::meta, text("added"));
    ASSERT_TRUE(scanned);
    EXPECT_TRUE(scanned->empty());
    // Another thread reads the live store meanwhile.
    EXPECT_EQ(std::async(std::launch::async, [&] { return meta(*db, "k"); }).get(), "two");
    {
      const auto inner = db->pin_snapshot();
      ASSERT_TRUE(db->put_meta("k", text("three")));
      EXPECT_EQ(meta(*db, "k"), "two");
      EXPECT_EQ(locks(*db), 2u);
    }
    EXPECT_EQ(meta(*db, "k"), "one");  // the outer pin again
  }
  EXPECT_EQ(meta(*db, "k"), "three");
  EXPECT_EQ(locks(*db), 2u);
}

TEST(RpcTimeLocksSnapshotRead, TheLatestBracketsBaseIsTheStateItFound) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  const auto before_open = std::chrono::steady_clock::now();
  EXPECT_FALSE(db->pin_bracket_base(before_open));  // no bracket has opened yet
  ASSERT_TRUE(db->put_meta("k", text("committed")));
  ASSERT_TRUE(db->begin_atomic());
  ASSERT_TRUE(db->put_meta("k", text("in the bracket")));
  {
    auto base = db->pin_bracket_base(before_open);
    ASSERT_TRUE(base);
    EXPECT_EQ(meta(*db, "k"), "committed");
  }
  EXPECT_EQ(meta(*db, "k"), "in the bracket");
  EXPECT_FALSE(db->pin_bracket_base(std::chrono::steady_clock::now()));  // opened before the reader began
  ASSERT_TRUE(db->commit_atomic());
  ASSERT_TRUE(db->begin_atomic());
  ASSERT_TRUE(db->put_meta("k", text("rolled back")));
  {
    auto base = db->pin_bracket_base(before_open);
    ASSERT_TRUE(base);
    EXPECT_EQ(meta(*db, "k"), "in the bracket");  // the state the first bracket committed
  }
  ASSERT_TRUE(db->rollback_atomic());
}

}  // namespace snapshot_read_cases
}  // namespace
}  // namespace tesmir::state

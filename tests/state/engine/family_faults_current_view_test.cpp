// The transaction's current view of a staged record kind, on a bare store: the last copy an
// earlier action staged, else the store as the at-once writes left it, else nothing; a store
// that cannot be read is an error, never an absent record.
#include <gtest/gtest.h>

#include "state/db_test_util.hpp"
#include "state/engine/pending_records.hpp"
#include "state/engine/verb.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine {
namespace {

records::TimeLockContract lock_of(std::uint8_t n, Balance amount) {
  records::TimeLockContract l;
  l.id.bytes.fill(n);
  l.amount = amount;
  l.status = records::timelock_status::Pending{};
  return l;
}

TEST(FamilyFaultsCurrentView, TheLastStagedCopyThenTheStoreThenNothing) {
  state::dbtest::TempDir dir;
  auto db = state::dbtest::open_ok(dir.path);
  const records::TimeLockContract stored = lock_of(1, 100);
  ASSERT_TRUE(state::put_timelock(*db, stored));
  Staging staging(*db);
  const View view(*db, staging);
  using L = records::TimeLockContract;

  auto seen = view.get<L>(stored.id.bytes);
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((*seen)->amount, 100u);
  EXPECT_EQ(staging.staged<L>(stored.id.bytes), nullptr);

  // Two actions staged the lock in turn: the later copy is the one written last, and read.
  staging.stage_at_end(lock_of(1, 7));
  staging.stage_at_end(lock_of(9, 5));
  staging.stage_at_end(lock_of(1, 8));
  seen = view.get<L>(stored.id.bytes);
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((*seen)->amount, 8u);
  // The stored row alone still reads as stored.
  seen = view.stored<L>(stored.id.bytes);
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((*seen)->amount, 100u);

  // A lock only staged is found; one nobody wrote is absent.
  seen = view.get<L>(lock_of(9, 0).id.bytes);
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((*seen)->amount, 5u);
  seen = view.get<L>(lock_of(4, 0).id.bytes);
  ASSERT_TRUE(seen);
  EXPECT_FALSE(*seen);

  // A store that fails the read: the staged copy needs no read, anything else is the error.
  db->set_store_fault(state::StoreFault{{}, [](state::Tree t, state::ByteView) -> std::optional<std::string> {
    if (t == state::Tree::timelocks) return "read failed";
    return std::nullopt;
  }});
  seen = view.get<L>(stored.id.bytes);
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((*seen)->amount, 8u);
  seen = view.get<L>(lock_of(4, 0).id.bytes);
  ASSERT_FALSE(seen);
  EXPECT_NE(seen.error().message().find("read failed"), std::string::npos) << seen.error().message();
}

}  // namespace
}  // namespace tesmir::engine

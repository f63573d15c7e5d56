// The store's const face only reads: a read handed `const StateDb&` (a family's read, an RPC
// body) cannot pin the thread it runs on past its call, start or take the outside-write log the
// supply tracker follows, reach the store's health or its settlement barrier to change them,
// set a listener that runs on the apply path, or note a line of the apply path's. Each member
// that does is the owner's, refused through const (a compile probe each, beside the same call
// on the owner's store); what a reader is given instead (a view read for one call, the barrier
// for one read, notes of its own) is shown to leave the apply path as it found it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "state/db.hpp"
#include "state/db_test_util.hpp"
#include "state/db_trees.hpp"
#include "state/engine/memos.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/verb.hpp"
#include "state/settlement_barrier.hpp"
#include "state/store_health.hpp"

namespace tesmir::engine::testing {
namespace own_derivation_const_face_cases {
namespace {

using state::StateDb;
using state::Tree;
using Clock = std::chrono::steady_clock;

// Each form's call, on a store of the given constness: `Db` is `const StateDb` for a read,
// `StateDb` for the store's owner.
template <class Db>
constexpr bool pins_its_thread = requires(Db& db) { db.pin_snapshot(); };
template <class Db>
constexpr bool pins_a_view = requires(Db& db, const StateDb::SharedView& v) { db.pin_shared(v); };
template <class Db>
constexpr bool pins_the_bracket_base = requires(Db& db) { db.pin_bracket_base(Clock::time_point::min()); };
template <class Db>
constexpr bool starts_the_outside_log = requires(Db& db) { db.follow_outside_writes(); };
template <class Db>
constexpr bool takes_the_outside_log = requires(Db& db) { db.take_outside_writes(std::uint64_t{1}); };
template <class Db>
constexpr bool changes_the_health = requires(Db& db) { db.store_health().failed("apply", "disk gone"); };
template <class Db>
constexpr bool reaches_the_barrier = requires(Db& db) { db.settlement_barrier().poison(); };
template <class Db>
constexpr bool holds_the_barrier = requires(Db& db) { state::settlement_host_barrier_lock(db); };
template <class Db>
constexpr bool listens_on_the_apply_path =
    requires(Db& db) { db.listen_to_rows(std::vector<Tree>{}, StateDb::RowListener{}); };
template <class Db>
constexpr bool notes_the_owners_line = requires(Db& db) { db.first_report("supply walk cause=x"); };
template <class Db>
constexpr bool counts_on_the_store = requires(Db& db) { db.count_pass("walks"); };
template <class Db>
constexpr bool reports_on_the_store = requires(Db& db) { db.report_due("banner", std::chrono::minutes(1)); };

// What a read is given in their place.
template <class Db>
constexpr bool reads_at_a_view = requires(Db& db) {
  db.read_at(db.view_now(), [] { return 0; });
  db.read_at(db.shared_view(), [] { return 0; });
  db.bracket_base(Clock::time_point::min());
};
template <class Db>
constexpr bool reads_under_the_barrier = requires(Db& db) { state::settlement_host_barrier_read(db, [] {}); };
template <class Db>
constexpr bool notes_its_own = requires(Db& db) {
  db.reader_notes().first_report("t");
  db.reader_notes().count_pass("walks");
  db.store_health().gave_up_on(state::StoreHealth::TxKey{});
};

template <class P>
Result<int> taking(const StateDb&, P) {
  return 0;
}
template <class P>
constexpr bool view_reads = requires(const View& v, P&& p) { v.template read<&taking<P>>(static_cast<P&&>(p)); };

TEST(OwnDerivationConstFace, EveryMemberThatChangesSharedStateIsRefusedThroughConst) {
  static_assert(!pins_its_thread<const StateDb>);
  static_assert(!pins_a_view<const StateDb>);
  static_assert(!pins_the_bracket_base<const StateDb>);
  static_assert(!starts_the_outside_log<const StateDb>);
  static_assert(!takes_the_outside_log<const StateDb>);
  static_assert(!changes_the_health<const StateDb>);
  static_assert(!reaches_the_barrier<const StateDb>);
  static_assert(!holds_the_barrier<const StateDb>);
  static_assert(!listens_on_the_apply_path<const StateDb>);
  static_assert(!notes_the_owners_line<const StateDb>);
  static_assert(!counts_on_the_store<const StateDb>);
  static_assert(!reports_on_the_store<const StateDb>);
  // A read is handed no door to the engine's memos, whose listener is the owner's.
  static_assert(!view_reads<FamilyMemos&>);
  static_assert(!view_reads<FamilyMemos*>);

  // The owner holds each (the probes are not refused for a reason of their own).
  static_assert(pins_its_thread<StateDb> && pins_a_view<StateDb> && pins_the_bracket_base<StateDb>);
  static_assert(starts_the_outside_log<StateDb> && takes_the_outside_log<StateDb>);
  static_assert(changes_the_health<StateDb> && reaches_the_barrier<StateDb> && holds_the_barrier<StateDb>);
  static_assert(listens_on_the_apply_path<StateDb> && notes_the_owners_line<StateDb>);
  // And a read keeps what it is given for its own reads.
  static_assert(reads_at_a_view<const StateDb> && reads_under_the_barrier<const StateDb> && notes_its_own<const StateDb>);
  SUCCEED();
}

class OwnDerivationReaderForms : public ::testing::Test {
 protected:
  void SetUp() override { db = state::dbtest::open_ok(dir.path); }
  std::optional<Bytes> meta(const StateDb& d, std::string_view key) { return d.get_meta(key).value(); }
  state::dbtest::TempDir dir;
  std::unique_ptr<StateDb> db;
};

// A read at a view sees that view's state for its call alone: once it returns (or throws), the
// thread reads the live store again, and a write made meanwhile is seen.
TEST_F(OwnDerivationReaderForms, AReadAtAViewEndsWithItsCall) {
  const StateDb& reader = *db;
  ASSERT_TRUE(db->put_meta("k", state::dbtest::v("one")));
  const StateDb::SharedView then = reader.view_now();
  ASSERT_TRUE(db->put_meta("k", state::dbtest::v("two")));
  EXPECT_EQ(reader.read_at(then, [&] { return meta(reader, "k"); }), state::dbtest::b("one"));
  EXPECT_EQ(meta(reader, "k"), state::dbtest::b("two"));
  EXPECT_THROW(reader.read_at(then, [&]() -> int { throw std::runtime_error("read gave up"); }), std::runtime_error);
  EXPECT_EQ(meta(reader, "k"), state::dbtest::b("two"));
  // Nested in the owner's pin, the read's view is its own, and the pin is back after it.
  {
    const auto pin = db->pin_snapshot();
    ASSERT_TRUE(db->put_meta("k", state::dbtest::v("three")));
    EXPECT_EQ(reader.read_at(then, [&] { return meta(reader, "k"); }), state::dbtest::b("one"));
    EXPECT_EQ(meta(reader, "k"), state::dbtest::b("two"));
  }
  EXPECT_EQ(meta(reader, "k"), state::dbtest::b("three"));
}

// The barrier held for one read is released when the read ends, whether it returns or throws:
// a read that throws changes nothing, so the barrier is not poisoned for the apply path.
TEST_F(OwnDerivationReaderForms, TheBarrierHeldForAReadIsLeftAsFound) {
  const StateDb& reader = *db;
  bool ran = false;
  ASSERT_TRUE(state::settlement_host_barrier_read(reader, [&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_THROW((void)state::settlement_host_barrier_read(reader, [] { throw std::runtime_error("read gave up"); }),
               std::runtime_error);
  auto after = state::settlement_host_barrier_lock(*db);
  ASSERT_TRUE(after) << after.error().display();
}

// A reader's notes are its own: a read that notes the apply path's topic, or counts a pass, leaves
// the owner's once-line to be logged.
TEST_F(OwnDerivationReaderForms, AReadersNotesCannotSilenceTheOwnersLine) {
  const StateDb& reader = *db;
  EXPECT_TRUE(reader.reader_notes().first_report("supply walk cause=x"));
  EXPECT_FALSE(reader.reader_notes().first_report("supply walk cause=x"));
  EXPECT_TRUE(db->first_report("supply walk cause=x"));
  EXPECT_FALSE(db->first_report("supply walk cause=x"));
}

}  // namespace
}  // namespace own_derivation_const_face_cases
}  // namespace tesmir::engine::testing

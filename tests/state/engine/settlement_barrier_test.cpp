// The settlement barrier and the quiescence check: readers of committed settlement state and
// the application of a vertex exclude each other, neither runs around unfinished atomic
// work, and a barrier broken by a fault stops both for as long as its store is open.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>

#include "state/db_test_util.hpp"
#include "state/db_trees.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/settlement_barrier.hpp"
#include "state/stores/deeds/cash_deeds.hpp"

namespace tesmir::engine::testing {
namespace {
namespace settlement_barrier_cases {

using namespace std::chrono_literals;
using state::SettlementHostError;
using Kind = SettlementHostError::Kind;

constexpr std::string_view kPoisoned = "storage error: storage failed: settlement host barrier poisoned; recovery required";

std::string quiescence(const state::StateDb& db) {
  auto r = db.ensure_settlement_quiescent();
  return r ? "quiescent" : r.error().message();
}

TEST(SettlementBarrier, QuiescenceRefusesAroundUnfinishedAtomicWork) {
  state::dbtest::TempDir tmp;
  auto db = state::dbtest::open_ok(tmp.path);
  EXPECT_EQ(quiescence(*db), "quiescent");
  ASSERT_TRUE(db->begin_atomic());
  ASSERT_TRUE(db->put_meta("genesis_params_root", Bytes(32, 7)));
  EXPECT_EQ(quiescence(*db), "storage error: atomic work or recovery already active");
  // A deed read runs the same check under the barrier.
  EXPECT_EQ(state::read_native_qv_deed(*db, Bytes32{}).error().message(),
            "storage error: atomic work or recovery already active");
  ASSERT_TRUE(db->commit_atomic());
  EXPECT_EQ(quiescence(*db), "quiescent");
  auto none = state::read_native_qv_deed(*db, Bytes32{});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  ASSERT_TRUE(state::raw_store(*db).insert(state::Tree::undo_durable, Bytes(8, 0), Bytes{1}));
  EXPECT_EQ(quiescence(*db), "storage error: unresolved durable undo evidence");
  EXPECT_EQ(state::read_native_qv_deed(*db, Bytes32{}).error().message(),
            "storage error: unresolved durable undo evidence");
}

TEST(SettlementBarrier, DeedReadsNeedTheCommittedChainIdentity) {
  state::dbtest::TempDir tmp;
  auto db = state::dbtest::open_ok(tmp.path);
  struct Case {
    std::optional<Bytes> root;
    const char* want;
  };
  const Case cases[] = {
      {std::nullopt, "storage error: committed genesis chain identity is missing"},
      {Bytes(31, 7), "storage error: committed genesis chain identity must contain 32 bytes"},
      {Bytes(32, 0), "storage error: committed genesis chain identity is the zero sentinel"},
  };
  for (const Case& c : cases) {
    if (c.root) {
      ASSERT_TRUE(db->put_meta("genesis_params_root", *c.root));
    }
    auto r = state::read_native_qv_deed(*db, Bytes32{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(SettlementBarrier, ErrorTexts) {
  struct Case {
    SettlementHostError error;
    const char* want;
  };
  const Case cases[] = {
      {SettlementHostError(Kind::BookMissing), "settlement book is missing"},
      {SettlementHostError(Kind::AlreadyExists), "settlement book already exists"},
      {SettlementHostError(Kind::BookTooLarge), "settlement book exceeds its bounded storage size"},
      {SettlementHostError(Kind::UnsupportedFormat), "unsupported settlement book format"},
      {SettlementHostError(Kind::WrongChainOrBook), "settlement book belongs to a different chain or book"},
      {SettlementHostError(Kind::NotCanonical), "settlement book bytes are not canonical"},
      {SettlementHostError(Kind::StateChanged), "settlement book state changed; request must be revalidated"},
      {SettlementHostError::codec("bad tag"), "settlement book codec failed: bad tag"},
      {SettlementHostError::accounting("InsufficientCash"), "InsufficientCash"},
      {SettlementHostError::storage("disk"), "storage failed: disk"},
      {SettlementHostError::rollback_failed("a", "b"), "rollback failed after a; recovery required: b"},
      {SettlementHostError::commit_uncertain("fsync"),
       "commit acknowledgement is uncertain; recover before retrying or signing: fsync"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.want);
  EXPECT_EQ(SettlementHostError::storage("disk").to_storage(), TesmirError::Storage(ErrorText("storage failed: disk")));
}

// A holder that unwinds poisons its store's barrier for as long as the store is open: every
// later taker is refused, and the refusal leaves the barrier free for the next one.
TEST(SettlementBarrier, AHolderThatUnwindsPoisonsItForEveryLaterTaker) {
  World w;
  try {
    auto held = state::settlement_host_barrier_lock(*w.db);
    ASSERT_TRUE(held);
    throw std::runtime_error("a fault while the barrier is held");
  } catch (const std::runtime_error&) {
  }
  for (int i = 0; i < 2; ++i) {
    auto again = state::settlement_host_barrier_lock(*w.db);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_storage().message(), kPoisoned);
  }
  auto read = state::read_native_qv_deed(*w.db, Bytes32{});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), kPoisoned);
  auto applied = apply_transaction(*w.engine, w.tx(w.keys.at(0), {transfer(w.keys.at(1).id, 1)}, kGenesisTs + 100));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), kPoisoned);
}

// The same through the mutex's own hook, with no holder at all.
TEST(SettlementBarrier, PoisonedByTheHookItRefusesEveryTaker) {
  World w;
  w.db->settlement_barrier().poison();
  auto taken = state::settlement_host_barrier_lock(*w.db);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().to_storage().message(), kPoisoned);
  auto read = state::read_native_qv_deed(*w.db, Bytes32{});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), kPoisoned);
}

TEST(SettlementBarrier, AnApplyAndADeedReadWaitForTheHolder) {
  World w;
  ASSERT_GE(w.keys.size(), 2u);
  const Transaction tx = w.tx(w.keys[0], {transfer(w.keys[1].id, 1)}, kGenesisTs + 100);
  auto taken = state::settlement_host_barrier_lock(*w.db);
  ASSERT_TRUE(taken);
  // On the heap: gcc 12 takes the guard moved into an optional for uninitialized when inlined.
  auto held = std::make_unique<state::SettlementBarrierGuard>(std::move(*taken));
  auto apply = std::async(std::launch::async, [&] { return apply_transaction(*w.engine, tx); });
  auto read = std::async(std::launch::async, [&] { return state::read_native_qv_deed(*w.db, Bytes32{}); });
  // Neither can finish while the barrier is held (the wait only gives them the chance).
  EXPECT_EQ(apply.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(read.wait_for(0ms), std::future_status::timeout);
  held.reset();
  auto applied = apply.get();
  EXPECT_TRUE(applied) << applied.error().message();
  auto deed = read.get();
  ASSERT_TRUE(deed) << deed.error().message();
  EXPECT_FALSE(*deed);
  EXPECT_EQ(w.db->get_dag_tips().value(), std::vector<TxId>{tx.tx_id});
}

}  // namespace settlement_barrier_cases
}  // namespace
}  // namespace tesmir::engine::testing

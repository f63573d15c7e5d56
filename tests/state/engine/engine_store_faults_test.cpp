// The store faults the engine depends on being mended: a bracket whose undo entry failed to
// persist accepts no further write, a journaled write to `accounts` keeps the state root
// current, and a process killed in the middle of applying a transaction reopens exactly as
// before it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "state/db_trees.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/supply_check.hpp"
#include "support/checked.hpp"
#include "support/sanitizer.hpp"
#include "support/self_child.hpp"

namespace tesmir::engine::testing {
namespace {

state::ByteView v(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

struct TreeDumpHolder {
  genesis::testing::TreeDump dump;
};

TEST(UndoJournal, AFailedUndoEntryEndsTheBracketsWriting) {
  World w;
  auto& db = *w.db;
  int undo_puts = 0;
  db.set_store_fault(state::StoreFault{[&](state::StoreFault::Op op, std::optional<state::Tree> t,
                                          state::ByteView) -> std::optional<std::string> {
    if (op == state::StoreFault::Op::Put && t == state::Tree::undo_durable && ++undo_puts == 2) return "disk full";
    return std::nullopt;
  }});
  ASSERT_TRUE(db.begin_atomic());
  ASSERT_TRUE(db.put_meta("a", v("1")));
  auto second = db.put_meta("b", v("2"));
  ASSERT_FALSE(second);
  // Every later write of the bracket is refused, whatever the disk now does: a later entry
  // would leave a gap in the durable sequence.
  auto third = db.put_meta("c", v("3"));
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().message().find("can only be rolled back"), std::string::npos) << third.error().message();
  EXPECT_FALSE(db.journaled_put(state::Tree::dag_tips, Bytes(32, 1), {}));
  EXPECT_FALSE(db.commit_atomic());
  std::vector<Bytes> seqs;
  ASSERT_TRUE(db.scan_prefix(state::Tree::undo_durable, {}, [&](state::ByteView k, state::ByteView) {
    seqs.emplace_back(k.begin(), k.end());
    return true;
  }));
  EXPECT_EQ(seqs.size(), 1u);  // entry 0 only: no gap for recovery to trip over
  EXPECT_FALSE(*db.get_meta("c"));
  ASSERT_TRUE(db.rollback_atomic());
  EXPECT_FALSE(*db.get_meta("a"));
  // The next bracket writes again.
  ASSERT_TRUE(db.begin_atomic());
  EXPECT_TRUE(db.put_meta("d", v("4")));
  EXPECT_TRUE(db.commit_atomic());
  w.close();
  w.open();
  EXPECT_TRUE(*w.db->get_meta("d"));
  EXPECT_FALSE(*w.db->get_meta("a"));
}

TEST(AccountWrites, TheJournaledWriterKeepsTheStateRootCurrent) {
  World w;
  auto& db = *w.db;
  ASSERT_TRUE(db.compute_state_root());  // the account tree is now cached
  auto a = db.get_account(w.keys.at(0).id);
  ASSERT_TRUE(a && *a);
  (*a)->balance -= 1;
  ASSERT_TRUE(db.journaled_put(state::Tree::accounts, (*a)->account_id.bytes, records::encode_account(**a)));
  auto incremental = db.compute_state_root();
  db.invalidate_account_tree();
  auto full = db.compute_state_root();
  ASSERT_TRUE(incremental && full);
  EXPECT_EQ(*incremental, *full);
  ASSERT_TRUE(db.journaled_remove(state::Tree::accounts, (*a)->account_id.bytes));
  incremental = db.compute_state_root();
  db.invalidate_account_tree();
  full = db.compute_state_root();
  EXPECT_EQ(*incremental, *full);
}

// A child applies a transaction and is killed with SIGKILL once the apply has made `after`
// store writes; the reopened store must be exactly the state before the transaction.
void run_child(const fs::path& dir, int after, int ready_fd) {
  auto opened = state::StateDb::open(dir);
  if (!opened) _exit(2);
  std::shared_ptr<state::StateDb> db(std::move(*opened));
  auto e = read_sealed_admission_params(StateEngine(db, true));
  if (!e) _exit(3);
  e->skip_pow_requirement = true;
  auto keys = dev_keys(*db, 100'000'000);
  if (keys.size() < 2) _exit(4);
  Transaction tx;
  {
    auto tips = db->get_dag_tips();
    auto sender = db->get_account(keys[0].id);
    if (!tips || !sender || !*sender) _exit(5);
    tx.parents = *tips;
    tx.timestamp = kGenesisTs + 100;
    tx.nonce = (*sender)->nonce;
    tx.from = keys[0].id;
    tx.actions = {transfer(keys[1].id, 5'000'000)};
    tx.tx_id = tx.compute_tx_id();
    const Bytes msg = tx.sighash(e->genesis_params_root_or_zero());
    const auto sig = tesmir::test::checked(crypto::mldsa44::sign(keys[0].secret_key, msg), "signing");
    tx.signatures = {TaggedSignature{1, keys[0].public_key, Bytes(sig.begin(), sig.end())}};
  }
  std::atomic<int> writes{0};
  db->set_store_fault(state::StoreFault{[&](state::StoreFault::Op, std::optional<state::Tree>,
                                           state::ByteView) -> std::optional<std::string> {
    if (++writes == after) {
      char c = 1;
      (void)!write(ready_fd, &c, 1);
      for (;;) pause();
    }
    return std::nullopt;
  }});
  auto r = apply_transaction(*e, tx);
  // Finished before the kill point: report how many store writes the whole apply made.
  const int total = r ? writes.load() : -1;
  char c = 2;
  (void)!write(ready_fd, &c, 1);
  (void)!write(ready_fd, &total, sizeof total);
  for (;;) pause();
}

constexpr const char* kApplyChildDirEnv = "TESMIR_APPLY_CHILD_DIR";
constexpr const char* kApplyChildAfterEnv = "TESMIR_APPLY_CHILD_AFTER";
constexpr const char* kApplyChildFdEnv = "TESMIR_APPLY_CHILD_FD";

// The child: this binary started afresh, so that it starts the store's threads of its own
// rather than inheriting a fork's copy of the parent's.
TEST(CrashSafetyChild, DISABLED_ApplyKilledAfterWrites) {
  const char* dir = std::getenv(kApplyChildDirEnv);
  const char* after = std::getenv(kApplyChildAfterEnv);
  const char* fd = std::getenv(kApplyChildFdEnv);
  if (!dir || !after || !fd) GTEST_SKIP() << "run only as the crash safety test's child";
  run_child(dir, std::atoi(after), std::atoi(fd));
}

// Runs one child on `dir` and kills it; returns the number of writes of a finished apply, or 0
// when it was killed at `after`.
int run_and_kill(const fs::path& dir, int after) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t pid = tesmir::test::spawn_self_on("CrashSafetyChild.DISABLED_ApplyKilledAfterWrites",
                                                {{kApplyChildDirEnv, dir.string()},
                                                 {kApplyChildAfterEnv, std::to_string(after)},
                                                 {kApplyChildFdEnv, std::to_string(fds[1])}},
                                                {fds[0]});
  close(fds[1]);
  if (pid <= 0) {
    ADD_FAILURE() << "the child could not be started";
    close(fds[0]);
    return 0;
  }
  pollfd p{fds[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 120'000 * tesmir::test::kSanitizerSlowdown), 1) << "child never reached write " << after;
  char c = 0;
  int total = 0;
  EXPECT_EQ(read(fds[0], &c, 1), 1);
  if (c == 2) {
    EXPECT_EQ(read(fds[0], &total, sizeof total), static_cast<ssize_t>(sizeof total));
  }
  close(fds[0]);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return c == 2 ? total : 0;
}

TEST(CrashSafety, AKilledApplyReopensAsTheStateBeforeIt) {
  World w;
  const auto before = genesis::testing::dump(*w.db);
  w.close();
  genesis::testing::ScratchDir pristine;
  genesis::testing::copy_dir(w.dir.path, pristine.path);
  auto fresh_copy = [&](const fs::path& to) {
    fs::remove_all(to);
    genesis::testing::copy_dir(pristine.path, to);
  };

  // An apply left to finish commits: its store writes are counted and its state kept.
  genesis::testing::ScratchDir full;
  fresh_copy(full.path);
  const int total = run_and_kill(full.path, 1 << 30);
  ASSERT_GT(total, 10) << "the apply did not finish";
  TreeDumpHolder after;
  {
    auto db = state::StateDb::open(full.path);
    ASSERT_TRUE(db);
    after.dump = genesis::testing::dump(**db);
  }
  ASSERT_NE(after.dump, before);

  // Killed at any store write up to the commit's final flush, the reopened store is exactly
  // the state before the transaction; killed at that flush, the commit has happened.
  for (int k : {1, 2, total / 4, total / 2, (3 * total) / 4, total - 2, total - 1, total}) {
    fresh_copy(w.dir.path);
    ASSERT_EQ(run_and_kill(w.dir.path, k), 0) << "the apply finished before write " << k;
    w.open();
    if (k < total) EXPECT_EQ(genesis::testing::dump(*w.db), before) << "killed at write " << k << " of " << total;
    else EXPECT_EQ(genesis::testing::dump(*w.db), after.dump) << "killed at the final flush";
    auto held = assert_absolute_supply_invariant(*w.db);
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->has_value());
    w.close();
  }
}

}  // namespace
}  // namespace tesmir::engine::testing

// Crash safety for real: a child process opens a bracket, writes through the journal into
// several trees and is killed with SIGKILL, at every store operation of the bracket (before,
// during and after the commit or the rollback) and at random moments of a long run of
// brackets. Every reopen must find the state exactly as before the bracket or exactly as
// after its commit, never anything between, and must log the recovery it made.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>
#include <random>
#include <thread>

#include "dag/vertex.hpp"
#include "state/db.hpp"
#include "state/db_test_util.hpp"
#include "state/db_trees.hpp"
#include "state/records/account.hpp"
#include "support/self_child.hpp"

namespace tesmir::state {
namespace {

using namespace dbtest;

// A killed process loses nothing the kernel already holds, so the disk's own speed is not
// what these tests are about: they run in memory where the machine has it.
const fs::path kScratch = "/dev/shm";

records::Account account(std::uint8_t n, Balance balance) {
  records::Account a;
  a.account_id.bytes.fill(n);
  a.balance = balance;
  a.auth_policy = auth_policy::SingleSig{Bytes(1312, n)};
  return a;
}

TxId id(std::uint8_t n) {
  TxId t;
  t.bytes.fill(n);
  return t;
}

// The committed state every run starts from.
void seed(StateDb& db) {
  ASSERT_TRUE(db.begin_atomic());
  ASSERT_TRUE(db.put_account(account(1, 500)));
  ASSERT_TRUE(db.put_meta("old", v("gone soon")));
  ASSERT_TRUE(db.put_meta("counter", v("1")));
  ASSERT_TRUE(db.add_dag_tip(id(0xA0)));
  ASSERT_TRUE(db.commit_atomic());
}

// Deferred: the commit that leaves the log unsynced for a later group sync, which a killed
// process never reaches.
enum class Ending { Commit, Deferred, Rollback };

// One transaction's worth of journaled writes into accounts, meta, vertices, dag_tips and
// timelocks, some keys written twice, some created, one removed; then the ending.
void bracket(StateDb& db, Ending ending) {
  auto ok = [](const Result<void>& r) {
    if (!r) _exit(3);
  };
  ok(db.begin_atomic());
  ok(db.put_account(account(1, 400)));
  ok(db.put_account(account(2, 100)));
  ok(db.put_meta("counter", v("2")));
  ok(db.put_meta("counter", v("3")));
  ok(db.remove_meta("old"));
  ok(db.put_meta("big", Bytes(200'000, 0x5A)));
  Transaction tx;
  tx.tx_id = id(0xB1);
  tx.parents = {id(0xA0)};
  tx.timestamp = 1000;
  ok(db.remove_dag_tip(id(0xA0)));
  ok(db.add_dag_tip(tx.tx_id));
  ok(db.raise_chain_time_high_water(1000));
  ok(db.put_vertex(dag::applied_vertex(tx, 1, 1000, Bytes32{}, std::nullopt)));
  ok(db.journaled_put(Tree::timelocks, Bytes(32, 7), Bytes(64, 7)));
  switch (ending) {
    case Ending::Commit: ok(db.commit_atomic()); break;
    case Ending::Deferred: ok(db.commit_atomic_deferred()); break;
    case Ending::Rollback: ok(db.rollback_atomic()); break;
  }
}

// One store operation as the fault hook sees it.
struct Op {
  StoreFault::Op op;
  std::optional<Tree> tree;
};

// The operations the bracket makes, in order, from an uninterrupted run.
std::vector<Op> record_ops(Ending ending, TreeDump* before, TreeDump* after) {
  TempDir tmp(kScratch);
  auto db = open_ok(tmp.path);
  seed(*db);
  *before = dump(*db);
  std::vector<Op> ops;
  db->set_store_fault({[&](StoreFault::Op op, std::optional<Tree> t, ByteView) -> std::optional<std::string> {
    ops.push_back({op, t});
    return std::nullopt;
  }});
  bracket(*db, ending);
  db->set_store_fault({});
  *after = dump(*db);
  return ops;
}

// The children are this test binary started afresh on a disabled test of its own, so that no
// lock or background thread of a store this process opened can be inherited half-taken.
constexpr const char* kChildDirEnv = "TESMIR_CRASH_CHILD_DIR";
constexpr const char* kChildEndingEnv = "TESMIR_CRASH_CHILD_ENDING";
constexpr const char* kChildKillAtEnv = "TESMIR_CRASH_CHILD_KILL_AT";

// The child of a kill at one store operation: runs the bracket on the store and kills itself
// with SIGKILL as it reaches store operation `kill_at` (or right after the bracket when that
// is past the last one).
TEST(StateDbCrashChild, DISABLED_OneBracketKilledAtAnOperation) {
  const char* dir = std::getenv(kChildDirEnv);
  const char* ending_text = std::getenv(kChildEndingEnv);
  const char* kill_at_text = std::getenv(kChildKillAtEnv);
  if (!dir || !ending_text || !kill_at_text) GTEST_SKIP() << "run only as the crash test's child";
  const auto ending = static_cast<Ending>(std::atoi(ending_text));
  const std::size_t kill_at = std::strtoull(kill_at_text, nullptr, 10);
  auto db = StateDb::open(dir);
  if (!db) _exit(2);
  std::size_t n = 0;
  (*db)->set_store_fault({[&](StoreFault::Op, std::optional<Tree>, ByteView) -> std::optional<std::string> {
    if (n++ == kill_at) raise(SIGKILL);
    return std::nullopt;
  }});
  bracket(**db, ending);
  raise(SIGKILL);
}

void run_and_kill(const fs::path& dir, Ending ending, std::size_t kill_at) {
  const pid_t pid = tesmir::test::spawn_self_on("StateDbCrashChild.DISABLED_OneBracketKilledAtAnOperation",
                                                {{kChildDirEnv, dir.string()},
                                                 {kChildEndingEnv, std::to_string(static_cast<int>(ending))},
                                                 {kChildKillAtEnv, std::to_string(kill_at)}});
  ASSERT_GT(pid, 0) << "the child could not be started";
  const auto status = tesmir::test::wait_self_child(pid, std::chrono::minutes(2));
  ASSERT_TRUE(status) << "the child did not end";
  ASSERT_TRUE(WIFSIGNALED(*status)) << "child exited with " << WEXITSTATUS(*status);
  ASSERT_EQ(WTERMSIG(*status), SIGKILL);
}

void kill_at_every_operation(Ending ending) {
  TreeDump before, after;
  const std::vector<Op> ops = record_ops(ending, &before, &after);
  if (ending == Ending::Rollback) ASSERT_EQ(after, before);
  else ASSERT_NE(after, before);
  // Where the journal is cleared in one batch: from there the bracket's outcome is final.
  std::size_t clear_at = ops.size();
  for (std::size_t i = 0; i < ops.size(); ++i)
    if (ops[i].op == StoreFault::Op::Batch) clear_at = i;
  ASSERT_LT(clear_at, ops.size());
  // The writes before a rollback are those before a commit: for a rollback, kill from the
  // last journaled write on.
  std::size_t first = 0;
  if (ending == Ending::Rollback)
    for (std::size_t i = 0; i < ops.size(); ++i)
      if (ops[i].op == StoreFault::Op::Put && ops[i].tree == Tree::undo_durable) first = i + 1;

  for (std::size_t kill_at = first; kill_at <= ops.size(); ++kill_at) {
    SCOPED_TRACE("killed at store operation " + std::to_string(kill_at) + " of " + std::to_string(ops.size()));
    TempDir tmp(kScratch);
    {
      auto db = open_ok(tmp.path);
      seed(*db);
    }
    run_and_kill(tmp.path, ending, kill_at);
    // Durable journal entries at the moment of the kill, as the recovery must find them.
    std::size_t entries = 0;
    for (std::size_t i = 0; i < kill_at && i < ops.size(); ++i)
      if (ops[i].op == StoreFault::Op::Put && ops[i].tree == Tree::undo_durable) ++entries;
    if (kill_at > clear_at) entries = 0;

    LogCapture log;
    auto db = open_ok(tmp.path);
    ASSERT_TRUE(db);
    const TreeDump now = dump(*db);
    if (kill_at > clear_at) EXPECT_EQ(now, after);
    else EXPECT_EQ(now, before);
    const std::string line = "recovered incomplete atomic transaction on startup rolled_back=" + std::to_string(entries);
    if (entries > 0) EXPECT_TRUE(log.contains(line)) << line;
    else EXPECT_FALSE(log.contains("recovered incomplete atomic transaction"));
    // The recovered store takes a new bracket at once.
    EXPECT_TRUE(db->begin_atomic());
    EXPECT_TRUE(db->rollback_atomic());
  }
}

TEST(StateDbCrash, KilledAtEveryOperationOfACommit) { kill_at_every_operation(Ending::Commit); }

TEST(StateDbCrash, KilledAtEveryOperationOfARollback) { kill_at_every_operation(Ending::Rollback); }

TEST(StateDbCrash, KilledAtEveryOperationOfADeferredCommit) { kill_at_every_operation(Ending::Deferred); }

// The child of the long run: it reports 0 once the store is open, then every generation it
// commits.
constexpr const char* kChildFdEnv = "TESMIR_CRASH_CHILD_FD";
constexpr const char* kChildFromEnv = "TESMIR_CRASH_CHILD_FROM";

TEST(StateDbCrashChild, DISABLED_ManyBrackets) {
  const char* dir = std::getenv(kChildDirEnv);
  const char* fd_text = std::getenv(kChildFdEnv);
  const char* from_text = std::getenv(kChildFromEnv);
  if (!dir || !fd_text || !from_text) GTEST_SKIP() << "run only as the crash test's child";
  const int fd = std::atoi(fd_text);
  auto opened = StateDb::open(dir);
  if (!opened) _exit(2);
  StateDb& db = **opened;
  auto report = [&](std::uint64_t g) {
    if (write(fd, &g, sizeof g) != sizeof g) _exit(4);
  };
  report(0);
  for (std::uint64_t g = std::strtoull(from_text, nullptr, 10) + 1;; ++g) {
    Bytes val(8);
    for (int i = 0; i < 8; ++i) val[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(g >> (8 * i));
    auto ok = [](const Result<void>& r) {
      if (!r) _exit(3);
    };
    ok(db.begin_atomic());
    ok(db.put_account(account(1, g)));
    ok(db.put_meta("generation", val));
    ok(db.journaled_put(Tree::vertices, Bytes(32, 1), val));
    ok(db.journaled_put(Tree::timelocks, Bytes(32, 1), val));
    ok(db.journaled_put(Tree::loans, Bytes(32, 1), val));
    ok(db.journaled_put(Tree::grants, val, val));  // one new key per generation
    ok(db.journaled_put(Tree::claims, Bytes(32, 1), val));
    ok(db.commit_atomic());
    report(g);
  }
}

// Reads one report from the child, waiting at most `timeout`; nothing when the pipe is
// closed or the wait runs out.
std::optional<std::uint64_t> read_report(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  std::uint64_t g = 0;
  if (read(fd, &g, sizeof g) != sizeof g) return std::nullopt;
  return g;
}

// A long run of brackets, each setting one generation number into six trees and reporting
// it through a pipe once committed, is killed at random moments once the child has committed
// at least once. After every reopen all six trees agree on one generation: the last reported
// one, or the next when the kill fell between the commit and its report.
TEST(StateDbCrash, KilledAtRandomMomentsOfManyBrackets) {
  TempDir tmp(kScratch);
  { open_ok(tmp.path); }
  std::mt19937 rng(20261217);
  std::uint64_t reported = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = tesmir::test::spawn_self_on("StateDbCrashChild.DISABLED_ManyBrackets",
                                                  {{kChildDirEnv, tmp.path.string()},
                                                   {kChildFdEnv, std::to_string(fds[1])},
                                                   {kChildFromEnv, std::to_string(reported)}},
                                                  {fds[0]});
    close(fds[1]);
    if (pid <= 0) close(fds[0]);
    ASSERT_GT(pid, 0) << "the child could not be started";
    // Wait for the open and the first commit, however slow the machine, then let the child
    // run on for a random while before the kill.
    bool progressed = false;
    for (int seen = 0; seen < 2;) {
      auto g = read_report(fds[0], std::chrono::seconds(120));
      if (!g) break;
      if (*g != 0) {
        reported = *g;
        progressed = true;
      }
      seen = progressed ? 2 : 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 120));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    const auto status = tesmir::test::wait_self_child(pid, std::chrono::minutes(1));
    ASSERT_TRUE(status) << "the child did not end";
    ASSERT_TRUE(WIFSIGNALED(*status)) << "child exited with " << WEXITSTATUS(*status);
    ASSERT_TRUE(progressed) << "the child committed nothing";
    std::uint64_t g = 0;
    while (read(fds[0], &g, sizeof g) == sizeof g) reported = g;
    close(fds[0]);

    auto db = open_ok(tmp.path);
    ASSERT_TRUE(db);
    auto gen = db->get_meta("generation").value();
    std::uint64_t stored = 0;
    if (gen) {
      ASSERT_EQ(gen->size(), 8u);
      for (int i = 7; i >= 0; --i) stored = (stored << 8) | (*gen)[static_cast<std::size_t>(i)];
    }
    EXPECT_TRUE(stored == reported || stored == reported + 1) << stored << " vs reported " << reported;
    ASSERT_GT(stored, 0u);
    const Bytes& val = *gen;
    EXPECT_EQ(db->get_account(account(1, 0).account_id).value()->balance, stored);
    EXPECT_EQ(*db->get(Tree::vertices, Bytes(32, 1)).value(), val);
    EXPECT_EQ(*db->get(Tree::timelocks, Bytes(32, 1)).value(), val);
    EXPECT_EQ(*db->get(Tree::claims, Bytes(32, 1)).value(), val);
    EXPECT_EQ(*db->get(Tree::loans, Bytes(32, 1)).value(), val);
    // Exactly the generations committed so far left a row in `grants`.
    EXPECT_EQ(db->scan_prefix_collect(Tree::grants, {}).value().size(), stored);
    EXPECT_TRUE(db->scan_prefix_collect(Tree::undo_durable, {}).value().empty());
    reported = stored;
  }
  EXPECT_GE(reported, 8u);  // every round got real work done before its kill
}

}  // namespace
}  // namespace tesmir::state

// Genesis interrupted for real: a child process runs the boot on an empty data directory and
// kills itself with SIGKILL as it reaches a chosen store operation. Whatever the point, the
// next open recovers the directory to empty (or, once the commit has cleared its journal, to
// the whole genesis), and a boot after it completes the sealed genesis.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "genesis/ceremony_fixture.hpp"
#include "genesis/ceremony/boot.hpp"
#include "genesis/ceremony/mint.hpp"
#include "state/db_trees.hpp"
#include "state/records/account.hpp"
#include "support/self_child.hpp"

namespace tesmir::genesis {
namespace {

using namespace testing;

struct Op {
  state::StoreFault::Op op;
  std::optional<state::Tree> tree;
};

std::vector<Op> record_genesis_ops() {
  ScratchDir dir;
  auto db = open_db(dir.path);
  std::vector<Op> ops;
  db->set_store_fault({[&](state::StoreFault::Op op, std::optional<state::Tree> t, state::ByteView) {
    ops.push_back({op, t});
    return std::optional<std::string>{};
  }});
  auto root = genesis_boot(*db, std::optional<json::Value>(sealed_copy()));
  EXPECT_TRUE(root) << root.error().display();
  return ops;
}

constexpr const char* kCeremonyChildDirEnv = "TESMIR_CEREMONY_CHILD_DIR";
constexpr const char* kCeremonyChildKillAtEnv = "TESMIR_CEREMONY_CHILD_KILL_AT";

// The child: this binary started afresh (a fork of the test process would carry the store's
// threads of the recording above into a child that starts its own), booting on its directory.
TEST(CeremonyCrashChild, DISABLED_BootKilledAtAnOperation) {
  const char* dir = std::getenv(kCeremonyChildDirEnv);
  const char* kill_at_text = std::getenv(kCeremonyChildKillAtEnv);
  if (!dir || !kill_at_text) GTEST_SKIP() << "run only as the ceremony crash test's child";
  const std::size_t kill_at = std::strtoull(kill_at_text, nullptr, 10);
  const json::Value manifest = sealed_copy();
  auto db = state::StateDb::open(dir);
  if (!db) _exit(2);
  std::size_t n = 0;
  (*db)->set_store_fault({[&](state::StoreFault::Op, std::optional<state::Tree>, state::ByteView) {
    if (n++ == kill_at) raise(SIGKILL);
    return std::optional<std::string>{};
  }});
  (void)genesis_boot(**db, std::optional<json::Value>(manifest));
  raise(SIGKILL);
}

void boot_and_kill_at(const fs::path& dir, std::size_t kill_at) {
  const pid_t pid = tesmir::test::spawn_self_on("CeremonyCrashChild.DISABLED_BootKilledAtAnOperation",
                                                {{kCeremonyChildDirEnv, dir.string()},
                                                 {kCeremonyChildKillAtEnv, std::to_string(kill_at)}});
  ASSERT_GT(pid, 0) << "the child could not be started";
  const auto status = tesmir::test::wait_self_child(pid, std::chrono::minutes(5));
  ASSERT_TRUE(status) << "the child did not end";
  ASSERT_TRUE(WIFSIGNALED(*status)) << "child exited with " << WEXITSTATUS(*status);
  ASSERT_EQ(WTERMSIG(*status), SIGKILL);
}

TEST(CeremonyCrash, KilledDuringGenesisRecoversToEmptyThenCompletes) {
  const std::vector<Op> ops = record_genesis_ops();
  ASSERT_GT(ops.size(), 3000u);  // thousands of journaled, flushed writes
  // The commit clears the journal in one batch; from there the genesis is final.
  std::size_t clear_at = ops.size();
  for (std::size_t i = 0; i < ops.size(); ++i)
    if (ops[i].op == state::StoreFault::Op::Batch) clear_at = i;
  ASSERT_LT(clear_at, ops.size());

  const std::size_t points[] = {0, 1, 2, ops.size() / 4, ops.size() / 2, (3 * ops.size()) / 4, clear_at - 1, clear_at,
                                clear_at + 1, ops.size()};
  for (std::size_t kill_at : points) {
    SCOPED_TRACE("killed at store operation " + std::to_string(kill_at) + " of " + std::to_string(ops.size()));
    ScratchDir dir;
    boot_and_kill_at(dir.path, kill_at);
    auto db = open_db(dir.path);
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->scan_prefix_collect(state::Tree::undo_durable, {}).value().empty());
    const bool committed = kill_at > clear_at;
    EXPECT_EQ(db_is_empty(*db), !committed);
    // Either way the next boot binds the sealed chain: by completing the genesis, or by
    // finding it whole.
    LogCapture log;
    auto root = genesis_boot(*db, std::optional<json::Value>(sealed_copy()));
    ASSERT_TRUE(root) << root.error().display();
    EXPECT_EQ(hex_root(*root), SEALED_GENESIS_PARAMS_ROOT_HEX);
    EXPECT_EQ(log.with("sealed genesis durably reproduced").size(), committed ? 0u : 1u);
    auto accounts = db->iter_all_accounts();
    ASSERT_TRUE(accounts);
    EXPECT_EQ(accounts->size(), 23u);
  }
}

}  // namespace
}  // namespace tesmir::genesis

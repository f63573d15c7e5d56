// Genesis interrupted for real: a child process runs the boot on an empty data directory and
// kills itself with SIGKILL as it reaches a chosen store operation. Whatever the point, the
// next open recovers the directory to empty (or, once the commit has cleared its journal, to
// the whole genesis), and a boot after it completes the sealed genesis.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "genesis/ceremony_fixture.hpp"
#include "genesis/ceremony/boot.hpp"
#include "genesis/ceremony/mint.hpp"
#include "state/db_trees.hpp"
#include "state/records/account.hpp"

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

void boot_and_kill_at(const fs::path& dir, std::size_t kill_at) {
  const json::Value manifest = sealed_copy();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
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
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  ASSERT_EQ(WTERMSIG(status), SIGKILL);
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

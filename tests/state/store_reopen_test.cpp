// The store below its disk's floor, and the store opened again in place while the node runs.
#include <gtest/gtest.h>

#include <sys/statfs.h>
#include <unistd.h>
#include <linux/magic.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "state/db.hpp"
#include "state/db_test_util.hpp"
#include "state/store_health.hpp"
#include "support/store_test_hooks.hpp"

namespace tesmir::state {
namespace {

using namespace std::chrono_literals;
using namespace dbtest;

// Below the floor no bracket begins: it is refused before it writes, with the disk's text, and
// the store's health says the disk is full; with the floor below the free space again the same
// store takes brackets, without anything else done.
TEST(AcknowledgedKeptFullDiskStore, ABracketBelowTheFloorIsRefusedBeforeItWritesAndTakenOnceAboveIt) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  ASSERT_TRUE(raw_store(*db).insert(Tree::meta, v("before"), v("1")));
  db->set_disk_floor(std::uint64_t(1) << 62);
  const auto refused = db->begin_atomic();
  ASSERT_FALSE(refused);
  const std::string text = err(refused.error());
  EXPECT_NE(text.find("the node's disk is full: "), std::string::npos) << text;
  EXPECT_NE(text.find(" MiB free"), std::string::npos) << text;
  EXPECT_TRUE(db->store_health().figures().disk_full);
  EXPECT_TRUE(db->disk_below_floor().has_value());
  db->set_disk_floor(1);
  EXPECT_FALSE(db->store_health().figures().disk_full);
  EXPECT_FALSE(db->disk_below_floor().has_value());
  ASSERT_TRUE(db->begin_atomic());
  ASSERT_TRUE(db->journaled_put(Tree::meta, v("after"), v("2")));
  ASSERT_TRUE(db->commit_atomic());
  EXPECT_EQ(db->get(Tree::meta, v("after")).value(), std::optional<Bytes>(b("2")));
}

// Opened again in place, the store holds what it held and takes writes through the same handle;
// while a read holds it, the reopen waits for it and then leaves the store as it was.
TEST(AcknowledgedKeptStoreReopen, TheStoreOpenedAgainHoldsWhatItHeldAndAReadThatHoldsItKeepsItOpen) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  ASSERT_TRUE(raw_store(*db).insert(Tree::meta, v("k1"), v("one")));
  ASSERT_TRUE(raw_store(*db).insert(Tree::meta, v("k2"), v("two")));
  const TreeDump before = dump(*db);

  const auto r = db->reopen(1s);
  ASSERT_EQ(r.outcome, StateDb::Reopen::Outcome::opened) << r.text;
  EXPECT_EQ(dump(*db), before);
  ASSERT_TRUE(raw_store(*db).insert(Tree::meta, v("k3"), v("three")));
  EXPECT_EQ(db->get(Tree::meta, v("k3")).value(), std::optional<Bytes>(b("three")));

  // A scan on another thread, stopped inside its visit until the reopen has answered.
  std::promise<void> inside, answered;
  std::shared_future<void> go = answered.get_future().share();
  std::thread reader([&] {
    bool first = true;
    (void)db->scan_prefix(Tree::meta, v("k"), [&](ByteView, ByteView) {
      if (first) {
        first = false;
        inside.set_value();
        go.wait();
      }
      return true;
    });
  });
  inside.get_future().wait();
  const auto held = db->reopen(50ms);
  answered.set_value();
  reader.join();
  EXPECT_EQ(held.outcome, StateDb::Reopen::Outcome::busy) << held.text;
  // Nothing changed, and nothing of the store was read outside a use meanwhile.
  EXPECT_EQ(db->get(Tree::meta, v("k1")).value(), std::optional<Bytes>(b("one")));
  ASSERT_TRUE(raw_store(*db).insert(Tree::meta, v("k4"), v("four")));
  EXPECT_EQ(StoreTestHooks::unguarded_handle_reads(*db), 0u);
}

// A rollback the store refuses leaves what the bracket wrote owed: no bracket begins meanwhile
// (refused as the store's own failure, so that what was refused is kept), and once the store
// answers the rows go back byte for byte, put back by the next writer on any thread or by a
// reopen before any other use sees the store; also when part of them went back before the
// store stopped.
TEST(AcknowledgedKeptStoreReopen, ARollbackTheStoreRefusedIsPutBackOnceItAnswersByTheNextWriterOrAReopen) {
  struct Case {
    const char* name;
    int undo_puts_taken;  // of the rollback's writes, before the store refuses every one
    bool by_reopen;
  };
  for (const Case c : {Case{"refused from its first write, put back by the next writer", 0, false},
                       Case{"refused from its first write, put back by a reopen", 0, true},
                       Case{"refused after one row went back, put back by a reopen", 1, true}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto db = open_ok(tmp.path);
    ASSERT_TRUE(raw_store(*db).insert(Tree::meta, v("k1"), v("one")));
    ASSERT_TRUE(raw_store(*db).insert(Tree::meta, v("k2"), v("two")));
    const TreeDump before = dump(*db);

    ASSERT_TRUE(db->begin_atomic());
    ASSERT_TRUE(db->journaled_put(Tree::meta, v("k1"), v("changed")));
    ASSERT_TRUE(db->journaled_remove(Tree::meta, v("k2")));
    ASSERT_TRUE(db->journaled_put(Tree::meta, v("k3"), v("new")));
    int taken = 0;
    db->set_store_fault(StoreFault{[&](StoreFault::Op, std::optional<Tree>, ByteView) -> std::optional<std::string> {
      if (taken < c.undo_puts_taken) {
        ++taken;
        return std::nullopt;
      }
      return std::string("IO error: While pread offset 35717 len 53: /srv/data/000040.sst: Input/output error");
    }});
    ASSERT_FALSE(db->rollback_atomic());
    EXPECT_TRUE(db->undo_owed());
    {
      const StoreFaultMark mark;
      const auto refused = db->begin_atomic();
      ASSERT_FALSE(refused);
      EXPECT_TRUE(mark.moved());
      EXPECT_NE(err(refused.error()).find("the store has not yet undone the writes of a transaction it refused: "),
                std::string::npos)
          << err(refused.error());
    }
    EXPECT_FALSE(db->settle_owed_undo());
    EXPECT_TRUE(db->undo_owed());

    db->set_store_fault({});
    if (c.by_reopen) {
      const auto r = db->reopen(1s);
      ASSERT_EQ(r.outcome, StateDb::Reopen::Outcome::opened) << r.text;
    } else {
      // Not the thread that opened the bracket: its owner let it go.
      Result<void> settled;
      std::thread writer([&] { settled = db->settle_owed_undo(); });
      writer.join();
      ASSERT_TRUE(settled) << err(settled.error());
    }
    EXPECT_FALSE(db->undo_owed());
    EXPECT_EQ(dump(*db), before);
    ASSERT_TRUE(db->begin_atomic());
    ASSERT_TRUE(db->journaled_put(Tree::meta, v("after"), v("2")));
    ASSERT_TRUE(db->commit_atomic());
    EXPECT_EQ(db->get(Tree::meta, v("after")).value(), std::optional<Bytes>(b("2")));
    EXPECT_EQ(StoreTestHooks::unguarded_handle_reads(*db), 0u);
  }
}

// A bracket takes the disk's state from the watcher's last look and never looks itself: a look
// that hangs on a disk gone bad then stalls the watcher alone, never a bracket or a submission.
TEST(SaysTrueDiskWatch, ABracketReadsWhatTheLastLookSawAndNeverLooksItself) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  db->set_disk_floor(1);
  ASSERT_FALSE(db->disk_below_floor().has_value());
  // What a look saw: below the floor. No look follows, however long the bracket waits.
  db->store_health().disk_seen(0, std::uint64_t(1) << 20);
  std::this_thread::sleep_for(50ms);
  const auto refused = db->begin_atomic();
  ASSERT_FALSE(refused) << "the bracket looked at the disk itself";
  EXPECT_NE(err(refused.error()).find("the node's disk is full: 0 MiB free"), std::string::npos);
  EXPECT_EQ(db->disk_below_floor(), std::optional<std::uint64_t>(0));
  // The next look sees the disk as it is.
  db->look_at_disk();
  ASSERT_TRUE(db->begin_atomic());
  ASSERT_TRUE(db->commit_atomic());
}

// A test read of the store's table files ends a standing fault (a moment after its last failure);
// what the store's cache answers does not.
TEST(SaysTrueDiskWatch, ATestReadOfTheTableFilesEndsAFault) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  ASSERT_TRUE(raw_store(*db).insert(Tree::meta, v("k1"), v("one")));
  ASSERT_EQ(db->reopen(1s).outcome, StateDb::Reopen::Outcome::opened);  // its rows now in a table file
  StoreHealth& health = db->store_health();
  auto now = std::chrono::steady_clock::now();
  health.set_steady_clock([&] { return now; });
  health.failed("apply", "IO error: disk gone");
  now += 2s;
  ASSERT_TRUE(db->get(Tree::meta, v("k1")));
  health.answered("tesmir_getAccount");
  EXPECT_TRUE(health.failing());
  EXPECT_TRUE(db->test_read());
  EXPECT_FALSE(health.failing());
}

// What the system counts as read from the disk itself, past its page cache (none: not counted).
std::optional<std::uint64_t> says_true_disk_read_bytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "read_bytes:") return value;
  return std::nullopt;
}

// The test read reaches the disk at each file's head and at its tail: both pages of every table
// file it asks are read from the disk, not answered by the page cache the store's writes filled.
TEST(SaysTrueDiskWatch, ATestReadReachesTheDiskAtEachTableFilesHeadAndTail) {
  TempDir tmp;
  struct statfs where {};
  if (::statfs(tmp.path.c_str(), &where) != 0 || where.f_type == TMPFS_MAGIC)
    GTEST_SKIP() << "the temporary directory has no disk under it";
  if (!says_true_disk_read_bytes()) GTEST_SKIP() << "the disk reads of a process are not counted here";
  auto db = open_ok(tmp.path);
  // Bytes that do not compress, so the table file spans a good many pages.
  std::mt19937 rng(7);
  for (int i = 0; i < 64; ++i) {
    std::string value(1024, '\0');
    for (char& c : value) c = static_cast<char>(rng());
    ASSERT_TRUE(raw_store(*db).insert(Tree::meta, v("k" + std::to_string(i)), v(value)));
  }
  ASSERT_EQ(db->reopen(1s).outcome, StateDb::Reopen::Outcome::opened);  // its rows now in a table file
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(tmp.path))
    if (e.path().extension() == ".sst") {
      ASSERT_GT(e.file_size(), 2 * page) << "a table file too small to have a head and a tail apart";
      ++files;
    }
  ASSERT_GT(files, 0u);
  ASSERT_LE(files, 16u);
  db->store_health().failed("apply", "IO error: disk gone");
  const std::uint64_t before = *says_true_disk_read_bytes();
  (void)db->test_read();
  const std::uint64_t read = *says_true_disk_read_bytes() - before;
  EXPECT_GE(read, 2 * page * files) << "a page the test read asked for was answered from the page cache";
}

}  // namespace
}  // namespace tesmir::state

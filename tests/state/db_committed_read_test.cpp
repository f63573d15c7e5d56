// The committed-read guard between readers and the opening of a bracket: reads run side by
// side and a bracket opens only once the reads under way have finished. The durable journal's emptiness is remembered only while
// nothing has been written to it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "state/db.hpp"
#include "state/db_test_util.hpp"
#include "state/db_trees.hpp"

namespace tesmir::state {
namespace {

using namespace dbtest;
using namespace std::chrono_literals;

// Waits (bounded) until `done` holds; the bound is a hang guard, not a timing assertion.
template <class F>
bool eventually(F&& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(StateDbCommittedRead, ReadsShareTheGuardAndABracketWaitsForThem) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  std::promise<void> release_first;
  std::shared_future<void> released = release_first.get_future().share();
  std::atomic<int> inside{0};

  auto first = std::async(std::launch::async, [&] {
    return db->committed_read<int>([&]() -> Result<int> {
      ++inside;
      released.wait();
      return 1;
    });
  });
  ASSERT_TRUE(eventually([&] { return inside.load() == 1; }));
  // A second read runs while the first is still inside.
  auto second = db->committed_read<int>([&]() -> Result<int> { return inside.load(); });
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 1);

  // A bracket cannot open while the first read runs. Its thread, which owns it, commits it
  // once told to.
  std::atomic<bool> opened{false};
  std::promise<void> commit_now;
  std::shared_future<void> commit_signal = commit_now.get_future().share();
  auto opener = std::async(std::launch::async, [&] {
    auto r = db->begin_atomic();
    opened = r.has_value();
    if (!r) return false;
    commit_signal.wait();
    return db->commit_atomic().has_value();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(opened.load());
  release_first.set_value();
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(eventually([&] { return opened.load(); }));
  auto during = db->committed_read<int>([]() -> Result<int> { return 3; });
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().message(), "storage error: committed read: atomic work or recovery active");
  commit_now.set_value();
  EXPECT_TRUE(opener.get());
  EXPECT_TRUE(db->committed_read<int>([]() -> Result<int> { return 4; }));
}

TEST(StateDbCommittedRead, AJournalEntryIsSeenAfterTheJournalWasKnownEmpty) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  EXPECT_FALSE(db->first(Tree::undo_durable).value());
  ASSERT_TRUE(db->begin_atomic());
  jput(*db, Tree::accounts, std::string(32, 'a'), "x");
  EXPECT_TRUE(db->first(Tree::undo_durable).value());  // the bracket's entry
  ASSERT_TRUE(db->commit_atomic());
  EXPECT_FALSE(db->first(Tree::undo_durable).value());
  ASSERT_TRUE(raw_store(*db).insert(Tree::undo_durable, Bytes(8, 0), Bytes{1}));
  EXPECT_TRUE(db->first(Tree::undo_durable).value());
  EXPECT_FALSE(db->committed_read<int>([]() -> Result<int> { return 0; }));
  EXPECT_FALSE(db->begin_atomic());
}

}  // namespace
}  // namespace tesmir::state

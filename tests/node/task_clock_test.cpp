// The fleet tasks' clock and lock on the runtime: stopping the clock wakes every sleep with
// "stopping" and answers every later one so at once; the lock serves its waiters in order.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "node/fleet_fixture.hpp"
#include "node/task_clock.hpp"

namespace tesmir::node::test {
namespace {
namespace task_clock_cases {

using namespace std::chrono_literals;

TEST(NodeServicesTaskClock, StoppingTheClockEndsEverySleep) {
  TaskRuntime rt;
  auto clock = std::make_shared<RuntimeTaskClock>();
  EXPECT_TRUE(rt.run(clock->sleep_for(20ms)));
  std::vector<std::future<bool>> sleeping;
  for (int i = 0; i < 3; ++i)
    sleeping.push_back(asio::co_spawn(asio::make_strand(rt.rt->impl().workers), clock->sleep_for(std::chrono::hours(1)),
                                      asio::use_future));
  std::this_thread::sleep_for(100ms);
  clock->stop();
  for (auto& f : sleeping) {
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(f.get());
  }
  EXPECT_FALSE(rt.run(clock->sleep_for(std::chrono::hours(1))));
  EXPECT_TRUE(clock->stopping());
  for (int i = 0; i < 50; ++i) EXPECT_LE(clock->random_upto(3), 3u);
}

// A coroutine's parameters live in its frame; a lambda's captures would not.
asio::awaitable<void> take_in_turn(AsyncLock& lock, std::mutex& m, std::vector<int>& order, int i) {
  auto g = co_await lock.lock();
  std::lock_guard lk(m);
  order.push_back(i);
}

TEST(NodeServicesTaskClock, TheLockServesOneHolderAtATimeInOrder) {
  TaskRuntime rt;
  AsyncLock lock;
  std::vector<int> order;
  std::mutex m;
  auto first = lock.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(lock.try_lock());
  std::vector<std::future<void>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(
        asio::co_spawn(asio::make_strand(rt.rt->impl().workers), take_in_turn(lock, m, order, i), asio::use_future));
    std::this_thread::sleep_for(20ms);  // each asks after the one before
  }
  EXPECT_TRUE(order.empty());
  first.reset();
  for (auto& f : waiting) ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(lock.held());
}

}  // namespace task_clock_cases
}  // namespace
}  // namespace tesmir::node::test

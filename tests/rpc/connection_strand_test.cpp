// The connection's strand: carried inside the erased executor with no heap copy of its own, and
// a strand still, whatever form of it a handler was given: handlers given through any of its
// copies never overlap, and only a form that may block runs a handler at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rpc/connection_strand.hpp"

namespace tesmir::rpc {
namespace {

bool held_in_place(const asio::any_io_executor& ex) {
  const auto* target = reinterpret_cast<const char*>(ex.target<ConnectionStrand>());
  const auto* self = reinterpret_cast<const char*>(&ex);
  return target != nullptr && target >= self && target < self + sizeof(ex);
}

TEST(ConnectionStrand, TheErasedExecutorHoldsItAndEveryFormAskedOfItInPlace) {
  asio::io_context io;
  const asio::any_io_executor ex{ConnectionStrand(io)};
  EXPECT_TRUE(held_in_place(ex));
  EXPECT_TRUE(held_in_place(asio::prefer(ex, asio::execution::outstanding_work.tracked)));
  EXPECT_TRUE(held_in_place(asio::prefer(ex, asio::execution::blocking.possibly)));
  EXPECT_TRUE(held_in_place(asio::require(ex, asio::execution::blocking.never)));
  EXPECT_EQ(&asio::query(ex, asio::execution::context), &static_cast<asio::execution_context&>(io));
}

TEST(ConnectionStrand, HandlersGivenThroughAnyOfItsFormsNeverOverlapOnManyThreads) {
  asio::io_context io;
  const asio::any_io_executor base{ConnectionStrand(io)};
  const std::vector<asio::any_io_executor> forms{
      base, asio::prefer(base, asio::execution::outstanding_work.tracked),
      asio::require(base, asio::execution::blocking.never), asio::prefer(base, asio::execution::blocking.possibly)};
  constexpr int kEach = 20000;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  int ran = 0;  // touched inside the strand only
  const auto step = [&] {
    if (inside.fetch_add(1) != 0) overlapped = true;
    ++ran;
    inside.fetch_sub(1);
  };
  // A post goes by the form that never blocks, a dispatch (made outside the strand, so queued)
  // by the one that may: both must share one queue.
  for (int i = 0; i < kEach; ++i)
    for (const auto& f : forms) {
      if (i % 2) asio::post(f, step);
      else asio::dispatch(f, step);
    }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(ran, kEach * static_cast<int>(forms.size()));
}

TEST(ConnectionStrand, OnlyAFormThatMayBlockRunsAHandlerAtOnceFromInsideTheStrand) {
  asio::io_context io;
  const asio::any_io_executor ex{ConnectionStrand(io)};
  std::vector<int> order;
  asio::post(ex, [&] {
    asio::dispatch(ex, [&] { order.push_back(1); });
    asio::execution::execute(asio::require(ex, asio::execution::blocking.never), [&] { order.push_back(3); });
    order.push_back(2);
  });
  // Outside the strand even a form that may block queues its handler.
  bool ran_outside = false;
  asio::dispatch(ex, [&] { ran_outside = true; });
  EXPECT_FALSE(ran_outside);
  io.run();
  EXPECT_TRUE(ran_outside);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace tesmir::rpc

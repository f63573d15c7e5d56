// The runtime's parallel runs: every piece runs exactly once, side by side when workers are
// free, and entirely on the caller's thread when none is.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "node/runtime.hpp"
#include "node/runtime_impl.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeParallel, EveryPieceRunsOnceAndTheCallerStandsInForBusyWorkers) {
  auto rt = Runtime::build(3);
  ASSERT_TRUE(rt);
  const ParallelFor parallel = (*rt)->parallel_for();
  for (std::size_t n : {0u, 1u, 2u, 7u, 64u}) {
    std::vector<std::atomic<int>> ran(n);
    parallel(n, [&](std::size_t i) { ran[i].fetch_add(1); });
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(ran[i].load(), 1) << n << " pieces, piece " << i;
  }

  // Every worker held up: the caller does all of it, and the helpers that start later find
  // nothing left (the job they were given is gone by then).
  std::atomic<bool> release{false};
  std::atomic<int> held{0};
  for (int k = 0; k < 3; ++k)
    asio::post((*rt)->impl().workers, [&] {
      held.fetch_add(1);
      while (!release.load()) std::this_thread::sleep_for(1ms);
    });
  while (held.load() < 3) std::this_thread::sleep_for(1ms);
  const auto me = std::this_thread::get_id();
  std::atomic<int> on_caller{0};
  parallel(5, [&](std::size_t) {
    if (std::this_thread::get_id() == me) on_caller.fetch_add(1);
  });
  EXPECT_EQ(on_caller.load(), 5);
  release = true;
  (*rt)->shutdown();
}

}  // namespace
}  // namespace tesmir::node::test

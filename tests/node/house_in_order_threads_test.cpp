// The runtime's threads end by a join every tool that follows threads sees. A join with a
// deadline (pthread_clockjoin_np) is one the sanitizers' runtimes do not intercept: to them
// every thread so joined has ended unjoined, and a process test under them reports leaks for
// each node it starts. This suite binary stands between the runtime and the C library's timed
// join, so that a shutdown that still took that path is counted.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "node/runtime.hpp"
#include "node/runtime_impl.hpp"

namespace {
std::atomic<int> timed_joins{0};
}  // namespace

extern "C" int pthread_clockjoin_np(pthread_t t, void** result, clockid_t clock, const struct timespec* at) {
  timed_joins.fetch_add(1);
  using Join = int (*)(pthread_t, void**, clockid_t, const struct timespec*);
  static const Join next = reinterpret_cast<Join>(::dlsym(RTLD_NEXT, "pthread_clockjoin_np"));
  return next(t, result, clock, at);
}

namespace tesmir::node {
namespace {

using namespace std::chrono_literals;

// Each row: whether a job of the outside pool is still running as the shutdown starts, and
// what the pool's threads must come to (joined plainly, or one left behind after the bound).
TEST(HouseInOrderThreadsEnd, TheShutdownJoinsTheOutsidePoolPlainly) {
  for (const bool hangs : {false, true}) {
    SCOPED_TRACE(hangs ? "a job still running" : "the pool idle");
    const int before = timed_joins.load();
    auto built = Runtime::build(1);
    ASSERT_TRUE(built) << built.error();
    auto hang = std::make_shared<std::promise<void>>();
    std::shared_future<void> freed = hang->get_future().share();
    std::atomic<bool> started{false};
    if (hangs) {
      asio::post((*built)->impl().outside, [freed, &started] {
        started = true;
        freed.wait();
      });
      while (!started) std::this_thread::sleep_for(1ms);
    }
    (*built)->shutdown();
    EXPECT_EQ((*built)->left_threads_behind(), hangs);
    EXPECT_EQ(timed_joins.load(), before) << "a thread of the runtime was joined with a deadline";
    built->reset();
    hang->set_value();
  }
}

}  // namespace
}  // namespace tesmir::node

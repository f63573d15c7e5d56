#pragma once
// The runtime's executors, for the node's task code only (this pulls in Asio).
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "node/asio.hpp"
#include "node/runtime.hpp"

namespace tesmir::node {

// One thread that runs jobs one at a time, in the order queued, at low priority.
class Lane {
 public:
  // False once the lane is closed; the job is then destroyed here, unrun.
  bool post(std::function<void()> job);
  // The job running finishes, the ones still queued are destroyed unrun (whoever waits on one
  // learns from its destruction that it will not run), and the thread is joined.
  void close();
  // The thread's body; `started` once it runs.
  void run();
  pthread_t thread{};
  bool started = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
};

// What the outside pool's threads say as they end, so that the shutdown's bounded wait is on a
// condition variable and the join that follows is a plain one, both of which every tool that
// follows the threads sees (a timed join is not). Shared with each thread, so that a thread
// left behind still has it after the runtime is gone.
struct OutsideEnds {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> ended;  // by the thread's place in outside_threads
  void say_ended(std::size_t k);
};

struct Runtime::Impl {
  // Every context but `outside` runs work that may read or write the store: its threads are
  // always joined before the runtime lets the store go.
  asio::io_context workers;
  asio::io_context blocking;
  // Jobs that never touch the store and may not return for long (the DHT start, which can
  // hang on the network, its lookup, the version check): the only threads left behind. Its
  // own allocation, so that a thread left behind keeps it while the rest goes.
  std::unique_ptr<asio::io_context> outside_owned = std::make_unique<asio::io_context>();
  asio::io_context& outside = *outside_owned;
  // The low-priority lanes: the walks of the whole state (the supply auditor, RPC reads of
  // the whole state), and the save of the account tree, which must not wait behind a walk.
  Lane walks;
  Lane saves;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> workers_guard;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> blocking_guard;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> outside_guard;
  std::vector<pthread_t> store_threads;    // the workers and the blocking pool
  std::vector<pthread_t> outside_threads;
  std::shared_ptr<OutsideEnds> outside_ends = std::make_shared<OutsideEnds>();
  unsigned worker_count = 0;
  std::atomic<bool> stop{false};
  // Read by the threads that post to the runtime while the stop sets it: the workers no
  // longer take parallel pieces.
  std::atomic<bool> stopped{false};
  std::atomic<std::uint64_t> walks_stopped{0};
  std::mutex end_mu;
  std::optional<StoreWorkEnded> ended;
  bool shut = false;
  bool abandoned = false;  // an outside thread outlived its bound: its context must stay alive
};

}  // namespace tesmir::node

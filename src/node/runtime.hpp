#pragma once
// The task runtime: worker threads (one per CPU) that run every spawned task, and a
// blocking pool for work that may block (four threads, and one low-priority lane for the
// walks of the whole state); every thread has an 8 MiB stack. The main thread
// is not a worker: it runs the node's main task alone. The executors are reached through
// runtime_impl.hpp, which only task code includes.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/parallel.hpp"

namespace tesmir::node {

inline constexpr std::size_t kThreadStackBytes = 8 * 1024 * 1024;
// The nice value of the low-priority lane's thread.
inline constexpr int kLowPriorityNice = 10;

class Runtime {
 public:
  struct Impl;
  // `workers` 0 is one worker per CPU, as the node runs; benchmarks choose other counts.
  static std::expected<std::unique_ptr<Runtime>, std::string> build(unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Stops the workers and the blocking pool; pending tasks are dropped. Threads still busy
  // after a short grace period are left behind rather than waited for.
  void shutdown();
  Impl& impl() { return *impl_; }

  // Runs the pieces on the worker threads, the caller's thread taking its share: the caller
  // does whatever no worker has started, so busy workers cost it nothing but the posting.
  // It must not be called after the runtime is gone.
  ParallelFor parallel_for();

  // Queues `job` on the low-priority lane; false once the runtime is shutting down. Jobs run
  // one at a time, in the order queued; one still queued at shutdown is dropped unrun.
  bool post_low_priority(std::function<void()> job);

 private:
  explicit Runtime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tesmir::node

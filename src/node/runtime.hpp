#pragma once
// The task runtime: worker threads (one per CPU the process may use) that run every spawned
// task, a blocking pool for work that may block, two low-priority lanes (the walks of the
// whole state, and the account tree's save), and a small pool for outside work that never
// touches the store (the DHT start and lookup, the version check); every thread has an
// 8 MiB stack. The main thread is not a worker: it runs the node's main task alone. The
// executors are reached through runtime_impl.hpp, which only task code includes.
//
// Stopping, in order: the stop is raised (every long walk looks at it and ends early), the
// lanes finish the job they run and drop the rest, the blocking pool and the workers finish
// the handler they run; all of those threads are joined however long that takes, since each
// of them may hold the store. Only the outside pool is given a bound and left behind after it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/parallel.hpp"

namespace tesmir::node {

inline constexpr std::size_t kThreadStackBytes = 8 * 1024 * 1024;
// The nice value of the low-priority lanes' threads.
inline constexpr int kLowPriorityNice = 10;

// The CPUs a cgroup's "cpu.max" text allows: its quota over its period rounded up, at least
// one; nothing when it sets no quota ("max") or does not read as one.
std::optional<unsigned> cpu_max_limit(std::string_view text);
// The process's cgroup in the unified hierarchy, from the text of /proc/self/cgroup (its
// "0::/path" line); nothing without one.
std::optional<std::string> cgroup_v2_path(std::string_view proc_self_cgroup);
// The CPUs this process may run on: those of its affinity mask, no more than a CPU quota on
// its cgroup or any cgroup above it allows; the machine's count when the mask cannot be read.
unsigned usable_cpus();

// How long each part of ending the store's threads took, from the stop being raised.
struct StoreWorkEnded {
  std::uint64_t lanes_ms = 0;   // the lanes' running jobs ended and their threads joined
  std::uint64_t joined_ms = 0;  // every thread that can touch the store joined
  std::uint64_t walks_stopped = 0;  // walks that ended early at the stop
};

class Runtime {
 public:
  struct Impl;
  // `workers` 0 is one worker per usable CPU, as the node runs; benchmarks choose other counts.
  static std::expected<std::unique_ptr<Runtime>, std::string> build(unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  unsigned worker_count() const;

  // The stop every long walk on the runtime's threads looks at: raised once, never lowered.
  const std::atomic<bool>& stop_flag() const;
  bool stopping() const { return stop_flag().load(std::memory_order_relaxed); }
  // A walk that ended early because the stop was raised says so, for the shutdown's account.
  void note_walk_stopped();

  // Raises the stop and ends every thread that can touch the store (the lanes, the blocking
  // pool, the workers), waiting as long as that takes. Tasks are not destroyed here: their
  // owners may still hold objects bound to the runtime. Later calls return the first's account.
  StoreWorkEnded end_store_work();

  // end_store_work(), then the outside pool is given a short bound and a thread still busy
  // after it is left behind. Pending tasks, with whatever they hold, are dropped when the
  // runtime is destroyed.
  void shutdown();
  // Whether shutdown left a thread of the outside pool running (it touches no store).
  bool left_threads_behind() const;
  Impl& impl() { return *impl_; }

  // Runs the pieces on the worker threads, the caller's thread taking its share: the caller
  // does whatever no worker has started, so busy workers cost it nothing but the posting.
  // It must not be called after the runtime is gone.
  ParallelFor parallel_for();

  // Queues `job` on the lane of the whole state's walks; false once the runtime is stopping.
  // Jobs run one at a time, in the order queued; one still queued at the stop is destroyed
  // unrun.
  bool post_low_priority(std::function<void()> job);
  // The same on the lane of the account tree's save, so that a save never waits behind a walk.
  bool post_save(std::function<void()> job);

 private:
  explicit Runtime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tesmir::node

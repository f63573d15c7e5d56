#pragma once
// The time the node's fleet tasks live by: sleeps and fixed-rate ticks on the monotonic clock,
// the wall clock their records are dated by, and the random initial delays that keep a fleet
// of nodes from reaching the maker's service in step. Production runs them on the runtime's
// timers and the secure random generator; tests hand in a clock of their own, so that a day
// of cadence passes in a moment. Task code only (this pulls in Asio).
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "core/asio.hpp"
#include "core/channel.hpp"
#include "core/waiter.hpp"

namespace tesmir::node {

class TaskClock {
 public:
  using Mono = std::chrono::steady_clock::time_point;
  using Wall = std::chrono::system_clock::time_point;
  virtual ~TaskClock() = default;

  // Returns once the monotonic clock has reached `t`; false when the node is stopping, after
  // which the task must end. Awaited from a task that runs on a strand.
  virtual asio::awaitable<bool> sleep_until(Mono t) = 0;
  virtual Mono mono_now() const = 0;
  virtual Wall wall_now() const = 0;
  // A whole number drawn uniformly from 0 to `max`, both included.
  virtual std::uint64_t random_upto(std::uint64_t max) = 0;

  asio::awaitable<bool> sleep_for(std::chrono::milliseconds d);
  // The wall clock in whole Unix seconds, 0 when it reads before 1970.
  std::int64_t wall_seconds() const;
};

// Ticks at a fixed rate counted from the first, which is due at once. A tick that falls due
// while its task is busy fires as soon as the task asks again; missed ones follow one after
// another.
class Interval {
 public:
  Interval(TaskClock& clock, std::chrono::milliseconds period) : clock_(clock), period_(period), next_(clock.mono_now()) {}
  // False when the node is stopping.
  asio::awaitable<bool> tick();

 private:
  TaskClock& clock_;
  std::chrono::milliseconds period_;
  TaskClock::Mono next_;
};

// The runtime's clock: steady timers on the waiting task's own executor, the system clocks
// and the kernel's random source. stop() wakes every sleep with false and makes every later
// one return false at once, which ends the tasks at shutdown.
class RuntimeTaskClock final : public TaskClock {
 public:
  asio::awaitable<bool> sleep_until(Mono t) override;
  Mono mono_now() const override { return std::chrono::steady_clock::now(); }
  Wall wall_now() const override { return std::chrono::system_clock::now(); }
  std::uint64_t random_upto(std::uint64_t max) override;
  void stop();
  bool stopping() const;

 private:
  struct Sleeper {
    asio::steady_timer* timer;
    asio::any_io_executor executor;
  };
  // Shared with the cancels stop() posts, which may run after the clock is gone.
  struct Shared {
    std::mutex m;
    bool stopped = false;
    std::set<std::shared_ptr<Sleeper>> sleepers;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

// A lock held by one task at a time; a task that waits for it yields its thread instead of
// blocking it. Holders are served in the order they asked. The guard releases it.
class AsyncLock {
 public:
  class Guard {
   public:
    explicit Guard(AsyncLock* l) : l_(l) {}
    Guard(Guard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (l_) l_->unlock();
    }

   private:
    AsyncLock* l_;
  };

  asio::awaitable<Guard> lock();
  // The lock when it is free right now; nothing otherwise.
  std::optional<Guard> try_lock();
  bool held() const;

 private:
  void unlock();
  mutable std::mutex m_;
  bool held_ = false;
  std::deque<std::function<void()>> waiters_;
};

// A waiter for a task on any executor: notify() lets one wait() return (a notify before the
// wait counts).
class TaskNotice final : public Waiter {
 public:
  void notify() override;
  asio::awaitable<void> wait();

 private:
  std::mutex m_;
  bool pending_ = false;
  std::function<void()> waiting_;
};

// Sends, waiting for room; false when the receiver is gone (the item is dropped).
template <class T>
asio::awaitable<bool> send_waiting(Sender<T>& sender, T item) {
  std::shared_ptr<TaskNotice> notice;
  for (;;) {
    const SendOutcome r = sender.try_send(item);
    if (r != SendOutcome::Full) co_return r == SendOutcome::Sent;
    if (!notice) notice = std::make_shared<TaskNotice>();
    sender.state()->watch_room(notice);
    co_await notice->wait();
  }
}

}  // namespace tesmir::node

#pragma once
// Wake-ups between tasks and threads: a channel, a signal or a timer notifies a
// `Waiter`, and whoever waits looks at all of its sources again.
#include <condition_variable>
#include <mutex>

namespace tesmir {

// Something that can be woken. A wake-up may be spurious: the woken side always looks again.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void notify() = 0;
};

// A waiter for a thread: notify() lets one wait() return (a notify before the wait counts).
class ThreadWaiter final : public Waiter {
 public:
  void notify() override {
    {
      std::lock_guard lk(m_);
      pending_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return pending_; });
    pending_ = false;
  }
  // As wait(), giving up at `deadline`; false when it did.
  template <class TimePoint>
  bool wait_until(TimePoint deadline) {
    std::unique_lock lk(m_);
    if (!cv_.wait_until(lk, deadline, [&] { return pending_; })) return false;
    pending_ = false;
    return true;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace tesmir

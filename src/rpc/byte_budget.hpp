#pragma once
// The byte budgets the RPC server's connections share: what bodies, decoded values and answers
// in flight may hold at once, and a connection's share of the answer budget.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/redirect_error.hpp>

#include "core/asio.hpp"

namespace tesmir::rpc::serving {

using asio::awaitable;
using asio::use_awaitable;

// The answer bytes a request may hold without a share of the answer budget.
inline constexpr std::size_t kFreeAnswer = 64 * 1024;

// An async counting budget of bytes: acquire() waits in order of arrival. Every request
// takes and gives back a share, so the path with bytes free and no one waiting is one atomic
// exchange each way; the lock guards only the queue of waiters.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t capacity) : capacity_(capacity), free_(capacity) {}

  awaitable<std::size_t> acquire(std::size_t n) {
    if (auto now = try_acquire(n)) co_return *now;
    n = std::min(n, capacity_);
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, n);
    std::vector<std::shared_ptr<Waiter>> wake;
    bool granted = false;
    {
      std::lock_guard lock(mutex_);
      queued_.fetch_add(1);
      waiters_.push_back(waiter);
      // Bytes given back after the attempt above, while nobody was queued, are granted here.
      grant_locked(wake);
      granted = waiter->granted;
    }
    for (auto& w : wake)
      if (w != waiter) asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
    if (granted) co_return n;
    // The timer never expires on its own: release() grants the bytes and cancels it.
    for (;;) {
      boost::system::error_code ec;
      co_await waiter->timer.async_wait(asio::redirect_error(use_awaitable, ec));
      std::lock_guard lock(mutex_);
      if (waiter->granted) co_return n;
    }
  }

  // The bytes at once (as many as acquire() would give), or nothing: never ahead of a
  // waiter. A caller that gets them needs no coroutine and no timer.
  std::optional<std::size_t> try_acquire(std::size_t n) {
    n = std::min(n, capacity_);
    if (queued_.load() != 0) return std::nullopt;
    std::size_t f = free_.load();
    while (f >= n)
      if (free_.compare_exchange_weak(f, f - n)) return n;
    return std::nullopt;
  }

  void release(std::size_t n) {
    free_.fetch_add(n);
    // A waiter that queued before this load is granted below; one that queues after it
    // sees these bytes when it grants under the lock itself.
    if (queued_.load() == 0) return;
    std::vector<std::shared_ptr<Waiter>> wake;
    {
      std::lock_guard lock(mutex_);
      grant_locked(wake);
    }
    // The timer belongs to its connection's strand: cancel it there.
    for (auto& w : wake) asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }

 private:
  struct Waiter {
    Waiter(const asio::any_io_executor& ex, std::size_t n) : timer(ex, asio::steady_timer::time_point::max()), bytes(n) {}
    asio::steady_timer timer;
    std::size_t bytes;
    bool granted = false;
  };

  // Grants the waiters at the front of the queue while the free bytes cover them.
  void grant_locked(std::vector<std::shared_ptr<Waiter>>& wake) {
    while (!waiters_.empty()) {
      const std::size_t want = waiters_.front()->bytes;
      std::size_t f = free_.load();
      while (f >= want && !free_.compare_exchange_weak(f, f - want)) {
      }
      if (f < want) return;
      waiters_.front()->granted = true;
      wake.push_back(std::move(waiters_.front()));
      waiters_.pop_front();
      queued_.fetch_sub(1);
    }
  }

  std::mutex mutex_;
  const std::size_t capacity_;
  std::atomic<std::size_t> free_;
  std::atomic<std::size_t> queued_{0};  // waiters in the queue
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// A connection's share of the answer budget: taken whole when a request's answers pass the
// free allowance, cut to what the answer holds once it is built, given back once the client
// has taken it.
struct AnswerHold {
  explicit AnswerHold(ByteBudget& b) : budget(b) {}
  AnswerHold(const AnswerHold&) = delete;
  AnswerHold& operator=(const AnswerHold&) = delete;
  ~AnswerHold() { release(); }
  void keep(std::size_t n) {
    if (n <= kFreeAnswer) n = 0;
    if (held > n) {
      budget.release(held - n);
      held = n;
    }
  }
  void release() { keep(0); }

  ByteBudget& budget;
  std::size_t held = 0;
};

}  // namespace tesmir::rpc::serving

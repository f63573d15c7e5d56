#pragma once
// Waiting on channels from a task. A task that waits runs on a strand; its `TaskWaiter` is a
// timer on that strand which a notification cancels, so one wait covers several channels and
// a deadline at once. Task code only (this pulls in Asio).
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "core/asio.hpp"
#include "core/channel.hpp"

namespace tesmir {

using Strand = asio::strand<asio::io_context::executor_type>;

class TaskWaiter final : public Waiter, public std::enable_shared_from_this<TaskWaiter> {
 public:
  explicit TaskWaiter(Strand strand) : strand_(std::move(strand)), timer_(strand_) {}

  void notify() override {
    pending_.store(true, std::memory_order_release);
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

  // Returns when notified (a notification before the call counts) or at `deadline`. Must be
  // awaited from a coroutine running on the waiter's strand.
  asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) {
    if (pending_.exchange(false, std::memory_order_acq_rel)) co_return;
    timer_.expires_at(deadline);
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The flag stays as the notification left it: the next wait may return at once, which
    // only costs one more look, whereas clearing it here could lose a later notification.
  }
  asio::awaitable<void> wait() { co_await wait_until(std::chrono::steady_clock::time_point::max()); }

 private:
  Strand strand_;
  asio::steady_timer timer_;
  std::atomic<bool> pending_{false};
};

// Sends, waiting for room; false when the receiver is gone (the item is dropped).
template <class T>
asio::awaitable<bool> send_async(Sender<T>& sender, T item, const std::shared_ptr<TaskWaiter>& waiter) {
  for (;;) {
    const SendOutcome r = sender.try_send(item);
    if (r != SendOutcome::Full) co_return r == SendOutcome::Sent;
    sender.state()->watch_room(waiter);
    co_await waiter->wait();
  }
}

}  // namespace tesmir

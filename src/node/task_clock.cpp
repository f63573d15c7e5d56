#include "node/task_clock.hpp"

#include <limits>
#include <random>

#include "crypto/random.hpp"

namespace tesmir::node {

asio::awaitable<bool> TaskClock::sleep_for(std::chrono::milliseconds d) { return sleep_until(mono_now() + d); }

std::int64_t TaskClock::wall_seconds() const {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

asio::awaitable<bool> Interval::tick() {
  // Not `if (!co_await ...) co_return false;`: g++ 12 builds that form of this coroutine so
  // that it is resumed once more after it finished.
  const bool awake = co_await clock_.sleep_until(next_);
  if (awake) next_ += period_;
  co_return awake;
}

asio::awaitable<bool> RuntimeTaskClock::sleep_until(Mono t) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, t);
  auto me = std::make_shared<Sleeper>(Sleeper{&timer, ex});
  const std::shared_ptr<Shared> shared = s_;
  {
    std::lock_guard lk(shared->m);
    if (shared->stopped) co_return false;
    shared->sleepers.insert(me);
  }
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lk(shared->m);
  shared->sleepers.erase(me);
  co_return !shared->stopped;
}

void RuntimeTaskClock::stop() {
  std::lock_guard lk(s_->m);
  s_->stopped = true;
  for (const auto& sleeper : s_->sleepers) {
    // The cancel runs on the sleeping task's strand, so it cannot meet the timer's own
    // completion; a sleeper that has woken meanwhile is no longer registered and its timer
    // may be gone.
    asio::post(sleeper->executor, [shared = s_, sleeper] {
      std::lock_guard inner(shared->m);
      if (shared->sleepers.count(sleeper)) sleeper->timer->cancel();
    });
  }
}

bool RuntimeTaskClock::stopping() const {
  std::lock_guard lk(s_->m);
  return s_->stopped;
}

std::uint64_t RuntimeTaskClock::random_upto(std::uint64_t max) {
  auto draw = []() -> std::uint64_t {
    if (auto r = crypto::random_array<8>()) {
      std::uint64_t v = 0;
      for (std::uint8_t b : *r) v = v << 8 | b;
      return v;
    }
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) | rd();
  };
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  if (max == top) return draw();
  const std::uint64_t range = max + 1;
  // Draws above the last whole multiple of the range are redrawn, so every value is equally likely.
  const std::uint64_t limit = top - (top % range + 1) % range;
  for (;;) {
    const std::uint64_t v = draw();
    if (v <= limit) return v % range;
  }
}

asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        std::unique_lock lk(m_);
        if (!held_) {
          held_ = true;
          lk.unlock();
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, std::move(handler));
          return;
        }
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        waiters_.push_back([h] {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, std::move(*h));
        });
      },
      asio::use_awaitable);
  co_return Guard(this);
}

std::optional<AsyncLock::Guard> AsyncLock::try_lock() {
  std::lock_guard lk(m_);
  if (held_) return std::nullopt;
  held_ = true;
  return std::optional<Guard>(std::in_place, this);
}

bool AsyncLock::held() const {
  std::lock_guard lk(m_);
  return held_;
}

void AsyncLock::unlock() {
  std::function<void()> next;
  {
    std::lock_guard lk(m_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // The lock passes straight to the next waiter: it never reads as free in between.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

void TaskNotice::notify() {
  std::function<void()> wake;
  {
    std::lock_guard lk(m_);
    if (waiting_) wake = std::exchange(waiting_, nullptr);
    else pending_ = true;
  }
  if (wake) wake();
}

asio::awaitable<void> TaskNotice::wait() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [h] {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, std::move(*h));
        };
        std::unique_lock lk(m_);
        if (pending_) {
          pending_ = false;
          lk.unlock();
          resume();
          return;
        }
        waiting_ = std::move(resume);
      },
      asio::use_awaitable);
}

}  // namespace tesmir::node

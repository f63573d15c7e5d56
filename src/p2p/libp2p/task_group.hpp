#pragma once
// The tasks of one owner (a swarm and what runs on it), counted so that the owner can wait
// until every one of them has returned. A task suspended on a socket, timer or signal when
// its executor stops is never resumed, and its frame (with the buffers it holds) is never
// freed: an owner that stops closes what its tasks wait on, then waits here for them to
// unwind, before the executor goes. Everything runs on one strand (or a single-threaded
// context), so the count needs no lock. Includes Asio: asynchronous code only.
#include <chrono>
#include <concepts>
#include <cstddef>
#include <memory>

#include "core/asio.hpp"
#include "p2p/libp2p/yamux_signal.hpp"

namespace tesmir::libp2p {

class TaskGroup {
 public:
  explicit TaskGroup(const asio::any_io_executor& ex) : state_(std::make_shared<State>(ex)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `task` on the group's executor as one of its tasks. It counts from this call, not
  // from its first step, so a wait begun before it starts does not miss it.
  void spawn(asio::awaitable<void> task) {
    asio::co_spawn(state_->ex, tracked(Member(state_), std::move(task)), asio::detached);
  }
  // The same for a coroutine function object (a lambda with captures): it is kept in the
  // task's frame for as long as the coroutine it returned runs.
  template <class F>
    requires std::invocable<F&>
  void spawn(F fn) {
    asio::co_spawn(state_->ex, called(Member(state_), std::move(fn)), asio::detached);
  }
  std::size_t running() const noexcept { return state_->running; }
  // Returns once no task of the group is running, or at `deadline`: true when none is.
  asio::awaitable<bool> idle_by(std::chrono::steady_clock::time_point deadline) {
    auto s = state_;
    auto passed = std::make_shared<bool>(false);
    asio::steady_timer timer(s->ex);
    timer.expires_at(deadline);
    // The handler may run after this frame is gone (once cancelled): it holds what it uses.
    timer.async_wait([s, passed](const boost::system::error_code& ec) {
      if (ec) return;
      *passed = true;
      s->none_left.notify();
    });
    while (s->running > 0 && !*passed) co_await s->none_left.wait();
    timer.cancel();
    co_return s->running == 0;
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& e) : ex(e), none_left(e) {}
    asio::any_io_executor ex;
    std::size_t running = 0;
    AsyncSignal none_left;
  };
  // Held by the task's frame: a frame destroyed without ever running still counts down.
  class Member {
   public:
    explicit Member(std::shared_ptr<State> s) : s_(std::move(s)) { ++s_->running; }
    Member(Member&& o) noexcept : s_(std::move(o.s_)) {}
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;
    Member& operator=(Member&&) = delete;
    ~Member() {
      if (s_ && --s_->running == 0) s_->none_left.notify();
    }

   private:
    std::shared_ptr<State> s_;
  };
  static asio::awaitable<void> tracked(Member member, asio::awaitable<void> task) {
    (void)member;
    co_await std::move(task);
  }
  template <class F>
  static asio::awaitable<void> called(Member member, F fn) {
    (void)member;
    co_await fn();
  }

  std::shared_ptr<State> state_;
};

}  // namespace tesmir::libp2p

#pragma once
// A condition the stack's coroutines wait on. Everything in the stack runs on one strand (or a
// single-threaded context), so waiters re-check their predicate after every wake-up and a
// notify cannot fall between a check and a wait. Includes Asio: asynchronous code only.
#include "core/asio.hpp"

#include <boost/asio/redirect_error.hpp>

namespace tesmir::libp2p {

class AsyncSignal {
 public:
  explicit AsyncSignal(const asio::any_io_executor& ex) : timer_(ex) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  // Returns after the next notify() (or at once if the wait is cancelled).
  asio::awaitable<void> wait() {
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Wakes every current waiter.
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace tesmir::libp2p

#pragma once
// What an RPC connection's session keeps watch on: its deadline, whether its client is still
// there, and what it waits on (the server's budgets, or its client's bytes), as the slot rules
// read them from the connection's marks (slot_table.hpp).
#include <poll.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>

#include "core/asio.hpp"
#include "rpc/byte_budget.hpp"
#include "rpc/slot_table.hpp"

namespace tesmir::rpc::serving {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// A connection's deadline, kept without a timer operation for each read and write (every
// such operation takes the reactor's lock and its cancellation is one more completion to
// run): the session moves the deadline with a plain store, and one timer sleeps until the
// earliest moment the deadline can have passed. Waking, it closes the socket if the deadline
// has passed and otherwise sleeps on until the current one, so the timer is touched once a
// timeout period, or when a deadline comes before the moment it sleeps for. The session, the
// timer and the socket all live on the connection's strand.
class Watchdog {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  static std::shared_ptr<Watchdog> start(tcp::socket& socket) {
    auto dog = std::shared_ptr<Watchdog>(new Watchdog(socket));
    asio::co_spawn(socket.get_executor(), [dog]() { return dog->run(); }, asio::detached);
    return dog;
  }
  // The socket it closes, once a stream that owns it has moved it.
  void watch(tcp::socket& socket) { socket_ = &socket; }
  void expires_after(std::chrono::milliseconds d) {
    deadline_ = std::chrono::steady_clock::now() + d;
    if (deadline_ < armed_) {
      armed_ = deadline_;
      timer_.expires_at(armed_);
    }
  }
  void expires_never() { deadline_ = time_point::max(); }
  // The session is over: the socket is not touched again.
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }
  // Closes the socket now (its slot is wanted), unless the session is already over.
  void cut() {
    if (stopped_) return;
    stopped_ = true;
    boost::system::error_code ec;
    socket_->close(ec);
    timer_.cancel();
  }

 private:
  explicit Watchdog(tcp::socket& socket) : timer_(socket.get_executor(), time_point::max()), socket_(&socket) {}

  awaitable<void> run() {
    for (;;) {
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(use_awaitable, ec));
      if (stopped_) co_return;
      const time_point now = std::chrono::steady_clock::now();
      if (deadline_ <= now) {
        // What is pending on the socket ends with an error, and with it the session.
        stopped_ = true;
        socket_->close(ec);
        co_return;
      }
      // Woken at a moment it slept for (not by a nearer deadline): sleep until the current one.
      if (armed_ <= now) {
        armed_ = deadline_;
        timer_.expires_at(armed_);
      }
    }
  }

  asio::steady_timer timer_;
  tcp::socket* socket_;
  time_point deadline_ = time_point::max();
  time_point armed_ = time_point::max();  // what the timer sleeps until
  bool stopped_ = false;
};

// Whether the client of the request being answered is still there. One that has closed its
// end (or whose connection has failed) will never read the answer, so the request is given up
// at its next step (the next request of a batch, a retry of the read guard, the moment a
// budget wait ends) instead of being computed for nobody; asked between steps, never inside a
// body. A client that merely half-closes after its request counts as gone too: what it sends
// next can only be the end of the connection.
//
// Asking the socket is a system call, which costs about what a small read's whole answer does:
// a request that asks at each step pays for its question more than for its answer. So a request
// asks only once a step of it costs more than the question (asks_first and asks_before in server_dispatch.cpp):
// a batch or a large body before it is run, a call that is no small read run at once (a
// guarded, blocking or whole-state one), and whatever follows a wait (for a budget, a turn, a
// retry); from then on each of its steps asks, at most once a millisecond, so a long batch asks
// once a millisecond of its work. A single small read, nearly every request, never asks: what
// is known is enough (the socket closed here for its slot, or the client found gone before), and
// a client that left meanwhile is found by the connection's next read, which ends it.
// The moment the client is known to have gone, its slot is given back (HeldSlot): whoever asked,
// the session or the dispatch, what is still done for it holds no slot.
class Presence {
 public:
  // Asked on the session's strand only, where the socket may also have been closed for its slot.
  Presence(tcp::socket& socket, HeldSlot& slot) : socket_(socket), slot_(slot) {}
  // A request begins: until one of its steps is worth a question, none asks.
  void next_request() { asking_ = false; }
  // Whether the client is known to have gone, asking the socket when the step is `worth` it or
  // an earlier step of the request was.
  bool gone(bool worth) {
    if (gone_) return true;
    if (!socket_.is_open()) return went();
    asking_ = asking_ || worth;
    if (!asking_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_ask_) return false;
    next_ask_ = now + kAskEvery;
    pollfd p{socket_.native_handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return went();
    return false;
  }

 private:
  static constexpr auto kAskEvery = std::chrono::milliseconds(1);
  bool went() {
    gone_ = true;
    slot_.give_back();
    return true;
  }
  tcp::socket& socket_;
  HeldSlot& slot_;
  bool gone_ = false;
  bool asking_ = false;
  std::chrono::steady_clock::time_point next_ask_{};
};

// While it lives, the connection waits for a budget other connections hold: a newcomer may
// take its place when no other is left (a source could otherwise hold every slot with requests
// queued behind its own), but no idle cut takes it for silence, since the client has sent what
// it wanted.
class WaitingOnServer {
 public:
  explicit WaitingOnServer(const SlotRef& slot) : slot_(slot) { slot_->queued.store(true, std::memory_order_relaxed); }
  WaitingOnServer(const WaitingOnServer&) = delete;
  WaitingOnServer& operator=(const WaitingOnServer&) = delete;
  ~WaitingOnServer() { slot_->queued.store(false, std::memory_order_relaxed); }

 private:
  const SlotRef& slot_;
};

// Waits for `n` bytes of a request budget that other connections hold: the connection waits on
// the server meanwhile, not on its client. The share granted, or nothing when the client went while
// it waited: its request is then dropped unread, and the share given back at once.
inline awaitable<std::optional<std::size_t>> wait_for_share(ByteBudget& pool, std::size_t n, const SlotRef& slot,
                                                            Presence& client) {
  std::size_t held = 0;
  {
    WaitingOnServer queued(slot);
    held = co_await pool.acquire(n);
  }
  if (client.gone(true)) {
    pool.release(held);
    co_return std::nullopt;
  }
  co_return held;
}

// How far the client has moved its current request (a body, a WebSocket message) on since the
// request's clock last started. Each least progress starts the clock again and puts the
// connection in the middle of the request (SlotTable::moved_on); before the first, the request
// has not begun, and its connection is as idle as one waiting for a request. Kept by the
// session, on its strand: only a least progress touches the slot's marks.
struct RequestProgress {
  explicit RequestProgress(std::size_t least_bytes) : least(least_bytes) {}
  void add(const SlotRef& slot, std::size_t n) {
    moved += n;
    if (moved < least) return;
    moved = 0;
    begun = true;
    SlotTable::moved_on(slot);
  }
  const std::size_t least;
  std::size_t moved = 0;
  bool begun = false;  // in the middle of the request: the clock starts again at each least progress
};

// What the client's socket takes of what its connection writes, counted while an answer waits
// on the client (WaitingOnClient): the rate policy of the connection's stream, which limits
// nothing. The stream reports each write as it completes, on the connection's strand.
class TakenBytes {
 public:
  void watch(RequestProgress* progress, const SlotRef* slot) {
    progress_ = progress;
    slot_ = slot;
  }

 private:
  friend beast::rate_policy_access;
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  std::size_t available_read_bytes() const noexcept { return kAll; }
  std::size_t available_write_bytes() const noexcept { return kAll; }
  void transfer_read_bytes(std::size_t) const noexcept {}
  void transfer_write_bytes(std::size_t n) noexcept {
    if (progress_) progress_->add(*slot_, n);
  }
  void on_timer() const noexcept {}

  RequestProgress* progress_ = nullptr;
  const SlotRef* slot_ = nullptr;
};
using Stream = beast::basic_stream<tcp, asio::any_io_executor, TakenBytes>;

// While it lives, the connection waits on its client to take its answer, so the slot rules may
// take its place once its client has left it stalled, and the pressure cut may close it: an
// answer the client does not take would otherwise keep a slot that no newcomer can ever have.
// It is in the middle of a request, not idle: no newcomer takes it for idling. Each least
// progress the client's socket takes of the answer starts its clock again, as a body's does, so
// an answer read steadily keeps its place however long it takes, within the write deadline.
class WaitingOnClient {
 public:
  WaitingOnClient(Stream& stream, const SlotRef& slot, std::size_t least_bytes)
      : stream_(stream), slot_(slot), taken_(least_bytes) {
    SlotTable::set_waiting(slot_, true, true);
    stream_.rate_policy().watch(&taken_, &slot_);
  }
  WaitingOnClient(const WaitingOnClient&) = delete;
  WaitingOnClient& operator=(const WaitingOnClient&) = delete;
  ~WaitingOnClient() {
    stream_.rate_policy().watch(nullptr, nullptr);
    SlotTable::set_waiting(slot_, false);
  }

 private:
  Stream& stream_;
  const SlotRef& slot_;
  RequestProgress taken_;
};

}  // namespace tesmir::rpc::serving

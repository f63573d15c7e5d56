#pragma once
// A connection's strand in two words, so that it fits inside the type-erased executor its
// socket, timers and coroutines carry. Held there as the library's own strand (four words) it
// lives on the heap behind a shared pointer, and every operation started on the connection asks
// the erased executor for a copy of its own (one that tracks work, one that may block): each a
// new heap copy, two atomic counts and a free, several times a request. This one keeps the
// library's strand (both its forms, sharing one queue) in one block counted by its copies, and
// answers those asks with a copy of itself: the handlers run exactly as on the library's strand.
// A copy asked to track work tracks none: pending operations and the strand's own posts count
// as the io_context's work, but a connection waiting on another context (a call on the blocking
// pool) leaves nothing that counts, so its io_context must be held running by its owner.
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

#include "core/asio.hpp"

namespace tesmir::rpc {

class ConnectionStrand {
  using Possibly = asio::strand<asio::io_context::executor_type>;
  using Never = std::decay_t<decltype(asio::require(std::declval<const Possibly&>(), asio::execution::blocking.never))>;

  struct Shared {
    explicit Shared(asio::io_context& io)
        : possibly(asio::make_strand(io)), never(asio::require(possibly, asio::execution::blocking.never)) {}
    std::atomic<std::size_t> copies{1};
    Possibly possibly;
    Never never;
  };

 public:
  explicit ConnectionStrand(asio::io_context& io) : shared_(new Shared(io)) {}
  ConnectionStrand(const ConnectionStrand& other) noexcept : shared_(other.shared_), never_(other.never_) {
    if (shared_) shared_->copies.fetch_add(1, std::memory_order_relaxed);
  }
  ConnectionStrand(ConnectionStrand&& other) noexcept
      : shared_(std::exchange(other.shared_, nullptr)), never_(other.never_) {}
  ConnectionStrand& operator=(ConnectionStrand other) noexcept {
    std::swap(shared_, other.shared_);
    never_ = other.never_;
    return *this;
  }
  ~ConnectionStrand() {
    if (shared_ && shared_->copies.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shared_;
  }

  template <typename F>
  void execute(F&& f) const {
    if (never_)
      shared_->never.execute(std::forward<F>(f));
    else
      shared_->possibly.execute(std::forward<F>(f));
  }

  ConnectionStrand require(asio::execution::blocking_t::never_t) const noexcept { return with_never(true); }
  ConnectionStrand require(asio::execution::blocking_t::possibly_t) const noexcept { return with_never(false); }

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(shared_->possibly, asio::execution::context);
  }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                  : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }

  friend bool operator==(const ConnectionStrand& a, const ConnectionStrand& b) noexcept {
    return a.shared_ == b.shared_ && a.never_ == b.never_;
  }
  friend bool operator!=(const ConnectionStrand& a, const ConnectionStrand& b) noexcept { return !(a == b); }

 private:
  ConnectionStrand with_never(bool never) const noexcept {
    ConnectionStrand copy(*this);
    copy.never_ = never;
    return copy;
  }

  Shared* shared_;
  bool never_ = false;
};

static_assert(asio::execution::is_executor<ConnectionStrand>::value);
// What the erased executor holds in place: the size and alignment of a shared pointer.
static_assert(sizeof(ConnectionStrand) <= sizeof(std::shared_ptr<void>));
static_assert(alignof(ConnectionStrand) <= alignof(std::shared_ptr<void>));

}  // namespace tesmir::rpc

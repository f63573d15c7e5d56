#pragma once
// Bounded multi-producer single-consumer queues between tasks and threads.
// Senders and the receiver are counted handles: when the last sender is gone the receiver
// sees the end of the queue once it is drained, and when the receiver is gone every send
// fails. Waiting is done by a `Waiter` that the channel notifies when its state changes, so a
// thread (condition variable) and a task (timer on its strand, channel_async.hpp) wait alike
// and one waiter can watch several sources at once.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/waiter.hpp"

namespace tesmir {

enum class SendOutcome : unsigned char { Sent, Full, Closed };

template <class T>
class ChannelState {
 public:
  explicit ChannelState(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

  // Moves from `item` only when it is sent.
  SendOutcome try_send(T& item) {
    std::vector<std::shared_ptr<Waiter>> wake;
    {
      std::lock_guard lk(m_);
      if (!receiver_alive_) return SendOutcome::Closed;
      if (items_.size() >= capacity_) return SendOutcome::Full;
      items_.push_back(std::move(item));
      wake.swap(readable_);
    }
    for (auto& w : wake) w->notify();
    return SendOutcome::Sent;
  }

  // Nothing when the queue is empty (see ended()).
  std::optional<T> try_receive() {
    std::vector<std::shared_ptr<Waiter>> wake;
    std::optional<T> out;
    {
      std::lock_guard lk(m_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      wake.swap(room_);
    }
    for (auto& w : wake) w->notify();
    return out;
  }

  // Every sender is gone and nothing is left to receive.
  bool ended() const {
    std::lock_guard lk(m_);
    return senders_ == 0 && items_.empty();
  }
  std::size_t size() const {
    std::lock_guard lk(m_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }
  // The waiters registered for room since the last receive: each is dropped when an item is
  // received or the receiver goes (one waiter may stand for several senders).
  std::size_t waiting_for_room() const {
    std::lock_guard lk(m_);
    return room_.size();
  }

  // `w` is notified once, when something can be received or the queue has ended (at once
  // when that is already so).
  void watch_readable(const std::shared_ptr<Waiter>& w) {
    {
      std::lock_guard lk(m_);
      if (items_.empty() && senders_ > 0) {
        if (std::find(readable_.begin(), readable_.end(), w) == readable_.end()) readable_.push_back(w);
        return;
      }
    }
    w->notify();
  }
  // `w` is notified once, when there is room or the receiver is gone.
  void watch_room(const std::shared_ptr<Waiter>& w) {
    {
      std::lock_guard lk(m_);
      if (items_.size() >= capacity_ && receiver_alive_) {
        if (std::find(room_.begin(), room_.end(), w) == room_.end()) room_.push_back(w);
        return;
      }
    }
    w->notify();
  }

  void add_sender() {
    std::lock_guard lk(m_);
    ++senders_;
  }
  void drop_sender() {
    std::vector<std::shared_ptr<Waiter>> wake;
    {
      std::lock_guard lk(m_);
      if (--senders_ == 0) wake.swap(readable_);
    }
    for (auto& w : wake) w->notify();
  }
  void drop_receiver() {
    std::vector<std::shared_ptr<Waiter>> wake;
    std::deque<T> gone;
    {
      std::lock_guard lk(m_);
      receiver_alive_ = false;
      gone.swap(items_);
      wake.swap(room_);
    }
    for (auto& w : wake) w->notify();
  }

 private:
  mutable std::mutex m_;
  std::deque<T> items_;
  const std::size_t capacity_;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
  std::vector<std::shared_ptr<Waiter>> readable_;
  std::vector<std::shared_ptr<Waiter>> room_;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {
    if (s_) s_->add_sender();
  }
  Sender(const Sender& o) : Sender(o.s_) {}
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() {
    if (s_) s_->drop_sender();
  }

  explicit operator bool() const { return s_ != nullptr; }
  // Never waits: Full leaves the item with the caller.
  SendOutcome try_send(T& item) { return s_ ? s_->try_send(item) : SendOutcome::Closed; }
  // Waits on this thread for room; false when the receiver is gone (the item is dropped).
  bool send_blocking(T item) {
    if (!s_) return false;
    std::shared_ptr<ThreadWaiter> w;
    for (;;) {
      const SendOutcome r = s_->try_send(item);
      if (r != SendOutcome::Full) return r == SendOutcome::Sent;
      if (!w) w = std::make_shared<ThreadWaiter>();
      s_->watch_room(w);
      w->wait();
    }
  }
  const std::shared_ptr<ChannelState<T>>& state() const { return s_; }

 private:
  std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  std::optional<T> try_receive() { return s_ ? s_->try_receive() : std::nullopt; }
  bool ended() const { return !s_ || s_->ended(); }
  void watch(const std::shared_ptr<Waiter>& w) {
    if (s_) s_->watch_readable(w);
    else w->notify();
  }
  // Waits on this thread; nothing once every sender is gone and the queue is drained.
  std::optional<T> receive_blocking() {
    std::shared_ptr<ThreadWaiter> w;
    for (;;) {
      if (auto v = try_receive()) return v;
      if (ended()) return std::nullopt;
      if (!w) w = std::make_shared<ThreadWaiter>();
      watch(w);
      w->wait();
    }
  }
  // As receive_blocking, giving up after `limit`.
  template <class Duration>
  std::optional<T> receive_within(Duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto w = std::make_shared<ThreadWaiter>();
    for (;;) {
      if (auto v = try_receive()) return v;
      if (ended()) return std::nullopt;
      watch(w);
      if (!w->wait_until(deadline)) return try_receive();
    }
  }
  const std::shared_ptr<ChannelState<T>>& state() const { return s_; }

 private:
  void release() {
    if (s_) s_->drop_receiver();
    s_.reset();
  }
  std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

template <class T>
Channel<T> make_channel(std::size_t capacity) {
  auto s = std::make_shared<ChannelState<T>>(capacity);
  return Channel<T>{Sender<T>(s), Receiver<T>(s)};
}

}  // namespace tesmir

#pragma once
// The newcomers the RPC server refuses a slot. Each is told so the moment it is taken from the
// listener, on the accepting thread, before anything of its request is read: the refusal fits any
// socket's buffer, so no refusal is a bare close, however many come. Its socket is then held, with
// no session, strand, timer or wait of its own, for its client to read the refusal and go: what
// the client still sends is read and dropped, so that the close does not reset the connection
// (and the refusal with it) for a client whose request was still coming. The pen looks at every
// socket it holds at once, a few times a second, and whenever it is full and another comes; past
// its room, what of the request has come is read and dropped and the socket closed at once. So a
// crowd that dials again at each refusal costs the server an accept, a write and a close each
// time, and never a thread woken for it.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/asio.hpp"

namespace tesmir::rpc {

class RefusalPen : public std::enable_shared_from_this<RefusalPen> {
 public:
  using Clock = std::chrono::steady_clock;
  // At most `room` sockets, each held at most `linger` and until `most_read` bytes have come.
  RefusalPen(asio::io_context& io, std::size_t room, Clock::duration linger, std::size_t most_read)
      : timer_(io), room_(room), linger_(linger), most_read_(most_read) {}
  ~RefusalPen() {
    for (const Held& h : held_) ::close(h.fd);
  }

  // Tells the client of `fd`, a socket just taken from the listener, `refusal`, and takes the
  // socket from the caller.
  void refuse(int fd, std::string_view refusal) {
    // Held back a moment, the refusal leaves with the end of the server's side in one segment.
    (void)::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
    ::shutdown(fd, SHUT_WR);
    const Clock::time_point now = Clock::now();
    Held h{fd, now + linger_, 0};
    if (drained(h)) {
      ::close(fd);
      return;
    }
    std::lock_guard lock(mutex_);
    // Full, it looks again only now and then: a crowd whose clients are slow to go would otherwise
    // have it look at all it holds for each newcomer.
    if (!closed_ && held_.size() >= room_ && now - swept_ >= kLookWhenFull) sweep_locked(now);
    if (closed_ || held_.size() >= room_) {
      ::close(fd);
      return;
    }
    held_.push_back(h);
    if (!armed_) arm_locked();
  }
  // Closes what it holds, and from now on each socket it is given once told.
  void close_all() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const Held& h : held_) ::close(h.fd);
    held_.clear();
    timer_.cancel();
  }
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  // How often the pen looks at what it holds when nothing else makes it.
  static constexpr std::chrono::milliseconds kLook{50};
  static constexpr std::chrono::milliseconds kLookWhenFull{2};
  struct Held {
    int fd;
    Clock::time_point until;
    std::size_t read;  // bytes the client sent after its refusal, dropped
  };
  // Reads and drops what has come: true once the socket is done with (its client has gone, its
  // connection failed, or it sent all the pen reads of anyone).
  bool drained(Held& h) const {
    std::array<char, 65536> sink;
    for (;;) {
      const ssize_t n = ::recv(h.fd, sink.data(), sink.size(), MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
      h.read += static_cast<std::size_t>(n);
      if (h.read >= most_read_) return true;
      // Less than asked for: all that has come is read, and asking again would find nothing.
      if (static_cast<std::size_t>(n) < sink.size()) return false;
    }
  }
  void sweep_locked(Clock::time_point now) {
    swept_ = now;
    polls_.clear();
    for (const Held& h : held_) polls_.push_back({h.fd, POLLIN, 0});
    if (::poll(polls_.data(), polls_.size(), 0) < 0)
      for (pollfd& p : polls_) p.revents = 0;  // looked at again at the next sweep
    std::size_t kept = 0;
    for (std::size_t i = 0; i < held_.size(); ++i) {
      Held& h = held_[i];
      if ((polls_[i].revents != 0 && drained(h)) || now >= h.until)
        ::close(h.fd);
      else
        held_[kept++] = h;
    }
    held_.resize(kept);
  }
  // The timer is touched under the lock only, so one wait is armed at a time.
  void arm_locked() {
    armed_ = true;
    timer_.expires_after(kLook);
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      const auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mutex_);
      self->armed_ = false;
      if (ec || self->closed_) return;
      self->sweep_locked(Clock::now());
      if (!self->held_.empty()) self->arm_locked();
    });
  }

  asio::steady_timer timer_;
  const std::size_t room_;
  const Clock::duration linger_;
  const std::size_t most_read_;
  std::mutex mutex_;
  std::vector<Held> held_;
  std::vector<pollfd> polls_;  // one sweep's, its room kept
  Clock::time_point swept_{};
  bool armed_ = false;
  bool closed_ = false;
};

}  // namespace tesmir::rpc

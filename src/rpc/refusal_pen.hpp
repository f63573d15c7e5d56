#pragma once
// The newcomers the RPC server refuses a slot. Each is told so the moment it is taken from the
// listener, on the accepting thread, before anything of its request is read: the refusal fits any
// socket's buffer, so no refusal is a bare close, however many come. Its socket is then held, with
// no session, strand, timer or wait of its own, for its client to read the refusal and go: what
// the client still sends, up to a small bound, is read and dropped, so that the close does not
// reset the connection (and the refusal with it) for a client whose request was still coming.
// The pen looks at every socket it holds at once, a few times a second, on its own timer and never
// on the accepting thread. One address group holds at most a few of its places: a group that has
// them all gives up its oldest to its newcomer, and a full pen gives up the oldest of the group
// holding the most. So a crowd that dials again at each refusal costs the server an accept, a
// write and a close each time, never a thread woken for it, and never another client's place.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.hpp"

namespace tesmir::rpc {

class RefusalPen : public std::enable_shared_from_this<RefusalPen> {
 public:
  using Clock = std::chrono::steady_clock;
  // At most `room` sockets, `per_group` of one address group (at least one), each held at most
  // `linger` and until `most_read` bytes have come.
  RefusalPen(asio::io_context& io, std::size_t room, std::size_t per_group, Clock::duration linger,
             std::size_t most_read)
      : timer_(io), room_(room), per_group_(std::max<std::size_t>(per_group, 1)), linger_(linger),
        most_read_(most_read) {}
  ~RefusalPen() {
    for (const Held& h : held_) ::close(h.fd);
  }

  // Tells the client of `fd`, a socket just taken from the listener from address group `group`,
  // `refusal`, and takes the socket from the caller.
  void refuse(int fd, std::string_view group, std::string_view refusal) {
    // Held back a moment, the refusal leaves with the end of the server's side in one segment.
    (void)::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
    ::shutdown(fd, SHUT_WR);
    std::lock_guard lock(mutex_);
    if (closed_ || room_ == 0) {
      Held h{fd, groups_.end(), {}, 0};
      let_go(h);
      return;
    }
    const auto mine = groups_.find(group);
    if (mine != groups_.end() && mine->second >= per_group_)
      evict_locked(mine);
    else if (held_.size() >= room_)
      evict_locked(most_locked());
    const auto counted = groups_.try_emplace(std::string(group), 0).first;
    ++counted->second;
    held_.push_back({fd, counted, Clock::now() + linger_, 0});
    if (!armed_) arm_locked();
  }
  // Closes what it holds, and from now on each socket it is given once told.
  void close_all() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const Held& h : held_) ::close(h.fd);
    held_.clear();
    groups_.clear();
    timer_.cancel();
  }
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  // How often the pen looks at what it holds.
  static constexpr std::chrono::milliseconds kLook{50};
  // The places each address group holds; a group holding none is not kept.
  using Groups = std::map<std::string, std::size_t, std::less<>>;
  struct Held {
    int fd;
    Groups::iterator group;
    Clock::time_point until;
    std::size_t read;  // bytes the client sent after its refusal, dropped
  };
  // Reads and drops what has come: true once the socket is done with (its client has gone, its
  // connection failed, or it sent all the pen reads of anyone).
  bool drained(Held& h) const {
    std::array<char, 16384> sink;
    while (h.read < most_read_) {
      const std::size_t want = std::min(sink.size(), most_read_ - h.read);
      const ssize_t n = ::recv(h.fd, sink.data(), want, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
      h.read += static_cast<std::size_t>(n);
      // Less than asked for: all that has come is read, and asking again would find nothing.
      if (static_cast<std::size_t>(n) < want) return false;
    }
    return true;
  }
  // What has come is read, so that the close is an end of stream rather than a reset.
  void let_go(Held& h) const {
    (void)drained(h);
    ::close(h.fd);
  }
  void forget_locked(const Held& h) {
    if (--h.group->second == 0) groups_.erase(h.group);
  }
  // The oldest socket of `group`, which holds one at least, goes.
  void evict_locked(Groups::iterator group) {
    const auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.group == group; });
    let_go(*it);
    forget_locked(*it);
    held_.erase(it);
  }
  // Of the groups holding the most places, the one whose oldest socket is oldest.
  Groups::iterator most_locked() {
    std::size_t most = 0;
    for (const auto& [group, count] : groups_) most = std::max(most, count);
    for (const Held& h : held_)
      if (h.group->second == most) return h.group;
    return groups_.end();  // not reached: the pen is full
  }
  void sweep_locked(Clock::time_point now) {
    polls_.clear();
    for (const Held& h : held_) polls_.push_back({h.fd, POLLIN, 0});
    if (::poll(polls_.data(), polls_.size(), 0) < 0)
      for (pollfd& p : polls_) p.revents = 0;  // looked at again at the next sweep
    std::size_t kept = 0;
    for (std::size_t i = 0; i < held_.size(); ++i) {
      Held& h = held_[i];
      if ((polls_[i].revents != 0 && drained(h)) || now >= h.until) {
        ::close(h.fd);
        forget_locked(h);
      } else {
        held_[kept++] = h;
      }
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
  const std::size_t per_group_;
  const Clock::duration linger_;
  const std::size_t most_read_;
  std::mutex mutex_;
  std::vector<Held> held_;  // oldest first
  Groups groups_;
  std::vector<pollfd> polls_;  // one sweep's, its room kept
  bool armed_ = false;
  bool closed_ = false;
};

}  // namespace tesmir::rpc

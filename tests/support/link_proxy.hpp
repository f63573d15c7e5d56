#pragma once
// A TCP relay of the test's own: it listens on a loopback port and carries every connection
// made to it to one target port, byte for byte, until the test cuts the link. A link is in one
// of three states, changed from any thread at any moment:
//   Open        bytes move both ways; what a cut held back moves on;
//   Blackholed  no byte moves either way and nothing is closed: connections made through it
//               stay open at both ends, and new ones are accepted and held the same way (what a
//               pulled cable or a firewall that drops every packet looks like to both ends);
//   Refusing    every connection through it is reset (RST at both ends), and each new one is
//               reset as soon as it is accepted (a link that fails at once).
// A close or a reset from one end reaches the other only while the link is open. One thread of
// its own serves every socket; the relay stops, resetting what it still holds, when it goes.
// Each directed link of a test network is one relay: a node given the relay's address as its
// peer's reaches that peer only through it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <list>
#include <string>
#include <thread>
#include <vector>

namespace tesmir::test {

enum class LinkState { Open, Blackholed, Refusing };

class LinkProxy {
 public:
  // Listens on `host`:`listen_port` (0: a port the kernel picks) and relays to `host`:`target_port`.
  explicit LinkProxy(std::uint16_t target_port, std::uint16_t listen_port = 0, std::string host = "127.0.0.1")
      : host_(std::move(host)), target_port_(target_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = address(listen_port);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 64) != 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      if (listen_fd_ >= 0) ::close(listen_fd_);
      listen_fd_ = -1;
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LinkProxy() {
    if (thread_.joinable()) {
      stop_ = true;
      wake();
      thread_.join();
    }
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }
  LinkProxy(const LinkProxy&) = delete;
  LinkProxy& operator=(const LinkProxy&) = delete;

  bool listening() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // "/ip4/<host>/tcp/<port>": the relay's end as a peer address, to which a test appends
  // "/p2p/<the target's peer id>".
  std::string multiaddr() const { return "/ip4/" + host_ + "/tcp/" + std::to_string(port_); }

  void set(LinkState s) {
    state_ = s;
    wake();
  }
  LinkState state() const { return state_; }
  // Resets every connection it holds now (RST to both ends), whatever the state; new ones are
  // then served as the state says.
  void reset_all() {
    ++resets_asked_;
    wake();
  }

  // Connections accepted in all, and those whose both ends it still holds.
  std::uint64_t accepted() const { return accepted_; }
  std::size_t open_pairs() const { return open_pairs_; }
  // Bytes carried in both directions together.
  std::uint64_t bytes_moved() const { return moved_; }

 private:
  static constexpr std::size_t kHeld = 1 << 20;  // per direction; beyond it reading waits

  struct Side {
    int fd = -1;
    std::string out;  // read from the other side, not yet written to this one
    bool eof = false;         // this side will send no more
    bool shut_write = false;  // the other side's end has been passed on to this one
  };
  struct Pair {
    Side s[2];  // 0: the connection accepted, 1: the one made to the target
  };

  sockaddr_in address(std::uint16_t port) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    return a;
  }
  void wake() {
    const char b = 1;
    if (wake_[1] >= 0) (void)!::write(wake_[1], &b, 1);
  }
  // Closes a socket so that its peer sees a reset, not an orderly end.
  static void reset_fd(int& fd) {
    if (fd < 0) return;
    const linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    fd = -1;
  }
  static void reset_pair(Pair& p) {
    for (Side& s : p.s) reset_fd(s.fd);
  }

  // The target end of a connection; false when the target refuses it. The target is on this
  // machine: a connect either completes or is refused at once.
  bool connect_target(Pair& p) const {
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in t = address(target_port_);
    if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
      if (up >= 0) ::close(up);
      return false;
    }
    ::fcntl(up, F_SETFL, ::fcntl(up, F_GETFL) | O_NONBLOCK);
    p.s[1].fd = up;
    return true;
  }

  // A connection made while the link is held reaches the target only once it is open again.
  void accept_new() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      ++accepted_;
      if (state_ == LinkState::Refusing) {
        reset_fd(fd);
        continue;
      }
      Pair p;
      p.s[0].fd = fd;
      if (state_ == LinkState::Open && !connect_target(p)) {
        reset_fd(p.s[0].fd);
        continue;
      }
      pairs_.push_back(std::move(p));
    }
  }

  // Moves what `from` has to say into the other side's queue; false when the pair is broken.
  bool read_side(Pair& p, int from) {
    Side& src = p.s[from];
    Side& dst = p.s[1 - from];
    char buf[64 * 1024];
    while (!src.eof && dst.out.size() < kHeld) {
      const ssize_t n = ::recv(src.fd, buf, sizeof buf, 0);
      if (n > 0) {
        dst.out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        src.eof = true;
        break;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      return false;
    }
    return true;
  }
  bool write_side(Pair& p, int to) {
    Side& dst = p.s[to];
    while (!dst.out.empty()) {
      const ssize_t n = ::send(dst.fd, dst.out.data(), dst.out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        moved_ += static_cast<std::uint64_t>(n);
        dst.out.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    // The other side ended and everything it said is through: this side is told so.
    if (dst.out.empty() && p.s[1 - to].eof && !dst.shut_write) {
      ::shutdown(dst.fd, SHUT_WR);
      dst.shut_write = true;
    }
    return true;
  }

  void serve() {
    std::uint64_t resets_done = 0;
    while (!stop_) {
      if (resets_asked_ != resets_done || state_ == LinkState::Refusing) {
        resets_done = resets_asked_;
        for (Pair& p : pairs_) reset_pair(p);
        pairs_.clear();
      }
      const bool moving = state_ == LinkState::Open;
      if (moving)
        for (Pair& p : pairs_)
          if (p.s[1].fd < 0 && !connect_target(p)) reset_pair(p);
      pairs_.remove_if([](const Pair& p) { return p.s[0].fd < 0; });
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      std::vector<std::pair<Pair*, int>> owner;
      // A held link is left out of the wait altogether: a socket with nothing asked of it
      // still reports an end or an error, and it must not be seen until the link is open.
      if (moving) {
        for (Pair& p : pairs_) {
          for (int i = 0; i < 2; ++i) {
            short ev = 0;
            if (!p.s[i].eof && p.s[1 - i].out.size() < kHeld) ev |= POLLIN;
            if (!p.s[i].out.empty()) ev |= POLLOUT;
            fds.push_back({p.s[i].fd, ev, 0});
            owner.emplace_back(&p, i);
          }
        }
      }
      open_pairs_ = pairs_.size();
      if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        char b[64];
        while (::read(wake_[0], b, sizeof b) > 0) {
        }
      }
      if (fds[1].revents & POLLIN) accept_new();
      if (!moving || state_ != LinkState::Open) continue;
      for (std::size_t k = 2; k < fds.size(); ++k) {
        auto [p, i] = owner[k - 2];
        if (p->s[0].fd < 0) continue;  // broken already this round
        bool ok = true;
        if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) ok = read_side(*p, i);
        if (ok) ok = write_side(*p, 1 - i) && write_side(*p, i);
        if (!ok) reset_pair(*p);
      }
      pairs_.remove_if([](Pair& p) {
        const bool done = p.s[0].fd < 0 || (p.s[0].shut_write && p.s[1].shut_write);
        if (done && p.s[0].fd >= 0)
          for (Side& s : p.s) {
            ::close(s.fd);
            s.fd = -1;
          }
        return done;
      });
    }
    for (Pair& p : pairs_) reset_pair(p);
    pairs_.clear();
    open_pairs_ = 0;
  }

  std::string host_;
  std::uint16_t target_port_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<LinkState> state_{LinkState::Open};
  std::atomic<std::uint64_t> resets_asked_{0};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::size_t> open_pairs_{0};
  std::atomic<std::uint64_t> moved_{0};
  std::list<Pair> pairs_;  // the relay's thread alone
  std::thread thread_;
};

}  // namespace tesmir::test

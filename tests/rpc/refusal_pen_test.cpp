// The pen of refused newcomers on real loopback sockets: the client reads its refusal and then the
// end of the stream, never a reset, however its socket leaves the pen; one address group holds at
// most its share of the places, and a full pen gives up the oldest of the group holding the most;
// a socket leaves once its client has gone, its time is up or it sent the most the pen reads; and
// every socket the pen is given is closed once, by the pen, whatever it was.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rpc/refusal_pen.hpp"
#include "rpc/server_state.hpp"

namespace tesmir::rpc {
namespace {
namespace refusal_pen_cases {

using namespace std::chrono_literals;
constexpr std::string_view kRefusal = "HTTP/1.1 429 Too Many Requests\r\ncontent-length: 0\r\n\r\n";
// What the server lets a refused socket send.
constexpr std::size_t kMostRead = serving::kRefusedReadLimit;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
// The error a connection met, 0 none: a reset, once the server's end had come, shows only here.
int so_error(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err;
}

// What a client read: the bytes, then how the stream ended (0 its end, else the error; -1 none
// within the wait).
struct Seen {
  std::string text;
  int end = -1;
};
Seen read_to_end(int fd, std::chrono::milliseconds wait = 2s) {
  Seen seen;
  const auto until = std::chrono::steady_clock::now() + wait;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      seen.text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      seen.end = 0;
      return seen;
    } else if (errno != EAGAIN && errno != EINTR) {
      seen.end = errno;
      return seen;
    }
  }
  return seen;
}

// Sends `n` bytes, or as many as go before the connection fails; how many went.
std::size_t send_all(int fd, std::size_t n) {
  const std::string bytes(n, 'x');
  std::size_t sent = 0;
  while (sent < n) {
    const ssize_t k = ::send(fd, bytes.data() + sent, n - sent, MSG_NOSIGNAL);
    if (k <= 0) break;
    sent += static_cast<std::size_t>(k);
  }
  return sent;
}

class RefusalPenTest : public ::testing::Test {
 protected:
  struct Conn {
    int client = -1;
    int server = -1;
  };
  void SetUp() override {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener_, 64), 0);
    socklen_t len = sizeof addr_;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr_), &len);
  }
  void TearDown() override {
    for (int fd : ours_) ::close(fd);
    ::close(listener_);
  }
  // A connection on loopback: the client's end is the test's, the server's is for the pen. Its
  // client's receive buffer is large enough for anything the pen sends.
  Conn connect() {
    Conn c;
    c.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(c.client, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_), 0);
    c.server = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(c.server, 0);
    ours_.push_back(c.client);
    return c;
  }
  std::shared_ptr<RefusalPen> pen(std::size_t room, std::size_t per_group, std::chrono::milliseconds linger = 10s) {
    return std::make_shared<RefusalPen>(io_, room, per_group, linger, kMostRead);
  }
  // Runs the pen's sweeps until `done` or the wait is up.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds wait = 2s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!done() && std::chrono::steady_clock::now() < until) {
      io_.restart();
      io_.run_for(10ms);
    }
    return done();
  }
  // Descriptors of the test's own that take the numbers the pen has closed: a pen that closed one
  // of them again would close one of these.
  void take_freed_numbers(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) ours_.push_back(::dup(listener_));
  }
  void expect_ours_open() {
    for (int fd : ours_) EXPECT_TRUE(is_open(fd)) << "the pen closed descriptor " << fd << " twice";
  }

  asio::io_context io_;
  int listener_ = -1;
  sockaddr_in addr_{};
  std::vector<int> ours_;
};

TEST_F(RefusalPenTest, TheClientReadsTheRefusalThenTheEndNeverAResetHoweverItsSocketLeaves) {
  enum class Leaves { Expiry, ForItsGroupsNewcomer, ForAnotherGroupsInAFullPen, ItsClientGone };
  struct Case {
    const char* what;
    std::size_t before;  // bytes the client sent before it was refused
    std::size_t after;   // and after
    Leaves leaves;
  };
  const std::vector<Case> cases = {
      {"nothing sent, its time up", 0, 0, Leaves::Expiry},
      {"a request sent as it connected, its time up", 2000, 0, Leaves::Expiry},
      {"a body still coming, its time up", 1000, 30000, Leaves::Expiry},
      {"a request sent as it connected, given up to its group's newcomer", 2000, 0, Leaves::ForItsGroupsNewcomer},
      {"a body still coming, given up to its group's newcomer", 1000, 30000, Leaves::ForItsGroupsNewcomer},
      {"a request sent as it connected, given up in a full pen", 2000, 0, Leaves::ForAnotherGroupsInAFullPen},
      {"a body still coming, given up in a full pen", 1000, 30000, Leaves::ForAnotherGroupsInAFullPen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool expiry = c.leaves == Leaves::Expiry;
    const auto p = pen(c.leaves == Leaves::ForAnotherGroupsInAFullPen ? 1 : 4, 1, expiry ? 150ms : 10s);
    const Conn x = connect();
    send_all(x.client, c.before);
    p->refuse(x.server, "a", kRefusal);
    send_all(x.client, c.after);
    ::usleep(20'000);  // what the client sent has come
    if (expiry) {
      ASSERT_TRUE(run_until([&] { return p->held() == 0; })) << "never let go";
    } else {
      const Conn y = connect();
      p->refuse(y.server, c.leaves == Leaves::ForItsGroupsNewcomer ? "a" : "b", kRefusal);
      ASSERT_EQ(p->held(), 1u);
    }
    EXPECT_FALSE(is_open(x.server));
    ::usleep(20'000);  // a reset has come
    EXPECT_EQ(so_error(x.client), 0) << std::strerror(so_error(x.client));
    const Seen seen = read_to_end(x.client);
    EXPECT_EQ(seen.text, kRefusal);
    EXPECT_EQ(seen.end, 0) << (seen.end > 0 ? std::strerror(seen.end) : "no end");
    p->close_all();
  }
}

TEST_F(RefusalPenTest, OneGroupHoldsItsShareAndAFullPenGivesUpTheOldestOfTheGroupHoldingTheMost) {
  struct Case {
    const char* what;
    std::size_t room, per_group;
    std::vector<const char*> groups;  // of the sockets refused, in turn
    std::set<std::size_t> kept;       // those the pen holds after the last
  };
  const std::vector<Case> cases = {
      {"a group at its share gives up its oldest to its newcomer", 8, 2, {"a", "a", "a"}, {1, 2}},
      {"and only its own", 8, 2, {"a", "b", "a", "a", "c"}, {1, 2, 3, 4}},
      {"a group dialling on keeps its share and no more", 8, 2, {"b", "a", "a", "a", "a", "a", "a"}, {0, 5, 6}},
      {"full: the oldest of the group holding the most", 4, 3, {"a", "b", "b", "c", "d"}, {0, 2, 3, 4}},
      {"of groups tied for the most, the one whose oldest is oldest", 4, 3, {"b", "a", "b", "a", "c"}, {1, 2, 3, 4}},
      {"each its own group: the oldest", 3, 1, {"a", "b", "c", "d"}, {1, 2, 3}},
      {"full, the newcomer's group at its share gives up its own", 4, 2, {"a", "a", "b", "b", "b"}, {0, 1, 3, 4}},
      {"no room: each closed once told", 0, 1, {"a", "b"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = pen(c.room, c.per_group);
    std::vector<Conn> conns;
    for (std::size_t i = 0; i < c.groups.size(); ++i) conns.push_back(connect());
    for (std::size_t i = 0; i < c.groups.size(); ++i) p->refuse(conns[i].server, c.groups[i], kRefusal);
    EXPECT_EQ(p->held(), c.kept.size());
    for (std::size_t i = 0; i < conns.size(); ++i) EXPECT_EQ(is_open(conns[i].server), c.kept.contains(i)) << i;
    for (const Conn& conn : conns) EXPECT_EQ(read_to_end(conn.client).text, kRefusal);
    take_freed_numbers(conns.size() - c.kept.size());
    p->close_all();
    for (const Conn& conn : conns) EXPECT_EQ(read_to_end(conn.client).end, 0);
    take_freed_numbers(c.kept.size());
    p.reset();
    expect_ours_open();
  }
}

TEST_F(RefusalPenTest, ASocketLeavesOnceItsClientHasGoneItsTimeIsUpOrItSentTheMostThePenReads) {
  struct Case {
    const char* what;
    std::chrono::milliseconds linger;
    std::function<void(const Conn&)> client;  // what its client does once refused
    bool let_go;                              // the pen closes it within a second
  };
  const std::vector<Case> cases = {
      {"a client still there, its time not up, is held", 10s, [](const Conn&) {}, false},
      {"nor while what it sends is under the most the pen reads", 10s,
       [](const Conn& c) { send_all(c.client, kMostRead - 1000); }, false},
      {"its client gone", 10s, [](const Conn& c) { ::shutdown(c.client, SHUT_WR); }, true},
      {"its time up", 200ms, [](const Conn&) {}, true},
      {"past the most the pen reads", 10s, [](const Conn& c) { send_all(c.client, 2 * kMostRead); }, true},
      {"a megabyte: a refused socket is no sink for a large body", 10s,
       [](const Conn& c) { send_all(c.client, 1 << 20); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = pen(4, 2, c.linger);
    const Conn x = connect();
    p->refuse(x.server, "a", kRefusal);
    std::thread client([&] { c.client(x); });  // a large body goes only as the pen reads it
    EXPECT_EQ(run_until([&] { return p->held() == 0; }, 1s), c.let_go);
    client.join();
    EXPECT_EQ(is_open(x.server), !c.let_go);
    take_freed_numbers(c.let_go ? 1 : 0);
    p->close_all();
    take_freed_numbers(c.let_go ? 0 : 1);
    run_until([] { return false; }, 100ms);  // a sweep armed before the close finds nothing
    p.reset();
    expect_ours_open();
  }
}

TEST_F(RefusalPenTest, OnceClosedItClosesEachSocketItIsGivenOnceTold) {
  auto p = pen(4, 2);
  const Conn held = connect();
  p->refuse(held.server, "a", kRefusal);
  p->close_all();
  EXPECT_FALSE(is_open(held.server));
  const Conn late = connect();
  send_all(late.client, 1000);
  p->refuse(late.server, "b", kRefusal);
  EXPECT_EQ(p->held(), 0u);
  EXPECT_FALSE(is_open(late.server));
  const Seen seen = read_to_end(late.client);
  EXPECT_EQ(seen.text, kRefusal);
  EXPECT_EQ(seen.end, 0) << (seen.end > 0 ? std::strerror(seen.end) : "no end");
  take_freed_numbers(2);
  p.reset();
  expect_ours_open();
}

}  // namespace refusal_pen_cases
}  // namespace
}  // namespace tesmir::rpc

// The RPC server's listener and its sessions, each in its own room: a stop made while the accept
// loop is busy taking connections closes the listener on the loop's own strand, so the loop never
// reads or waits on a descriptor the stop has closed (or one the system has handed out again).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "rpc/live_server_fixture.hpp"

namespace tesmir::rpc::test {
namespace rooms_and_costs_sessions_cases {
namespace {

using namespace std::chrono_literals;

// A plain connect to the server's port from 127.0.0.1: 0 taken, else the error.
int connect_once(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int got = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
  // Dropped with a reset: thousands of dials leave no ports waiting out their close.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return got;
}

// Clients that open and drop connections as fast as they can, each socket a descriptor of this
// process, so one the stop closes may be handed out again at once to a dialling client.
struct Dialling {
  explicit Dialling(std::uint16_t port) {
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([this, port] {
        while (!done.load()) {
          const int got = connect_once(port);
          if (got == 0) ++taken;
          else if (got == ECONNREFUSED) ++refused;
        }
      });
  }
  ~Dialling() {
    done = true;
    for (auto& t : threads) t.join();
  }
  std::atomic<bool> done{false};
  std::atomic<int> taken{0}, refused{0};
  std::vector<std::thread> threads;
};

TEST(RoomsAndCostsAcceptor, AStopWhileTheAcceptLoopIsBusyClosesTheListenerCleanly) {
  ServerLimits limits;
  limits.source_open_burst = 1'000'000;  // every dial is taken, none held back by its rate
  limits.source_opens_per_second = 1e9;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    LiveServer live(limits, echo_registry());
    const std::uint16_t port = live.port();
    Dialling clients(port);
    // The premise: the loop is taking connections as the stop comes.
    for (int i = 0; i < 2000 && clients.taken.load() < 200; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(clients.taken.load(), 200) << "the accept loop never got busy";
    live.server->stop();
    // The listener is closed: a dial is refused from some moment on.
    const int before = clients.refused.load();
    for (int i = 0; i < 2000 && clients.refused.load() == before; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_GT(clients.refused.load(), before) << "the listener kept taking connections after the stop";
  }
}

}  // namespace
}  // namespace rooms_and_costs_sessions_cases
}  // namespace tesmir::rpc::test

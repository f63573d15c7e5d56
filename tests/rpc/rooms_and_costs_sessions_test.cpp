// The RPC server's listener and its sessions, each in its own room: a stop made while the accept
// loop is busy taking connections closes the listener on the loop's own strand, so the loop never
// reads or waits on a descriptor the stop has closed (or one the system has handed out again);
// and a session gives its own slot back once, whichever way its client goes, leaving the slot of
// another connection of the same source held.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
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
  // Rounds enough that a stop lands between the loop's look at the stop flag and its accept4 or
  // its wait: the thread-sanitizer tree reports the close racing them when they share no strand.
  for (int round = 0; round < 300; ++round) {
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

// ---- a session's slot, given back once

// The echo registry with tesmir_getVersion behind `held` (every call) and tesmir_getBalance("wait")
// behind `batch` (every call): a connection held at work, and a batch's read a client leaves.
std::shared_ptr<MethodRegistry> two_gates(Gate& held, Gate& batch) {
  auto reg = std::make_shared<MethodRegistry>(MethodRegistry::AnyRow{});
  reg->group(&no_deps).add<std::string>(Method::tesmir_getBalance,
                                        [&batch](const NoDeps&, const std::string& a) -> RpcResult<std::string> {
                                          if (a == "wait") batch.pass();
                                          return a;
                                        });
  reg->group(&no_deps).add<>(Method::tesmir_getVersion, [&held](const NoDeps&) -> RpcResult<std::string> {
    held.pass();
    return std::string("v");
  });
  return reg;
}

// Whether `server` shows `n` connections holding a slot within 5 s.
bool shows_open(const HttpServer& server, std::size_t n) {
  for (int i = 0; i < 1000 && server.open_connections() != n; ++i) std::this_thread::sleep_for(5ms);
  return server.open_connections() == n;
}

constexpr std::string_view kUpgrade =
    "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

// A masked text frame (zero mask, so the bytes go as they are) of `payload` bytes, its length in
// as few bytes as the protocol allows; `body` the part of it sent.
std::string ws_frame(std::size_t payload, std::string_view body) {
  const int bytes = payload < 126 ? 0 : payload < 65536 ? 2 : 8;
  std::string f = {static_cast<char>(0x81), static_cast<char>(0x80 | (bytes == 0 ? payload : bytes == 2 ? 126 : 127))};
  for (int i = bytes - 1; i >= 0; --i) f.push_back(static_cast<char>(payload >> (8 * i) & 0xff));
  f.append(4, '\0');
  f += body;
  return f;
}

bool ws_upgraded(int fd, std::string_view extra_head = {}) {
  if (!send_all(fd, std::string(kUpgrade) + std::string(extra_head) + "\r\n")) return false;
  return read_until(fd, "\r\n\r\n").starts_with("HTTP/1.1 101");
}

struct Leaving {
  const char* what;
  // Whether the table holds the client's connection once it has dialled (a refused one holds none).
  bool admitted;
  // What the client does before it goes; false when the server did not answer as the case says.
  std::function<bool(int fd, Gate& batch)> before_going;
  bool opens_the_batch_gate_after = false;
};

TEST(RoomsAndCostsSlots, EachWayAClientGoesGivesBackItsOwnSlotOnce) {
  const std::string half_body = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                "Content-Length: 1000\r\n\r\n{\"jsonrpc\":";
  const std::string batch =
      R"([{"jsonrpc":"2.0","id":1,"method":"tesmir_getBalance","params":["wait"]},)"
      R"({"jsonrpc":"2.0","id":2,"method":"tesmir_getBalance","params":["after"]}])";
  const std::vector<Leaving> cases = {
      {"a body cut short", true, [&](int fd, Gate&) { return send_all(fd, half_body); }},
      {"an answered read, then gone", true,
       [](int fd, Gate&) { return send_all(fd, post(kRead)) && read_until(fd, "\"r\"").find("\"r\"") != std::string::npos; }},
      {"gone while its batch's read runs", true,
       [&](int fd, Gate& gate) { return send_all(fd, post(batch)) && gate.reached(1); }, true},
      {"refused for its method", true,
       [](int fd, Gate&) {
         return send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n") && read_until(fd, "POST").starts_with("HTTP/1.1 405");
       }},
      {"a WebSocket answered, then closed", true,
       [](int fd, Gate&) {
         return ws_upgraded(fd) && send_all(fd, ws_frame(kRead.size(), kRead)) &&
                read_until(fd, "\"r\"").find("\"r\"") != std::string::npos;
       }},
      {"a WebSocket gone mid-message", true,
       [](int fd, Gate&) { return ws_upgraded(fd) && send_all(fd, ws_frame(100'000, std::string(1000, ' '))); }},
      {"a WebSocket refused for its origin", true,
       [](int fd, Gate&) {
         return send_all(fd, std::string(kUpgrade) + "Origin: http://elsewhere.example\r\n\r\n") &&
                read_until(fd, "allowed").starts_with("HTTP/1.1 403");
       }},
      {"refused a slot, the table full", false,
       [](int fd, Gate&) { return read_until(fd, "later.").starts_with("HTTP/1.1 429"); }},
  };
  for (const Leaving& c : cases) {
    SCOPED_TRACE(c.what);
    Gate held(true), gate(true);
    ServerLimits limits;
    // With the table full, the newcomer of the last case has no slot to take: the one there is at work.
    if (!c.admitted) limits.max_connections = 1;
    LiveServer live(limits, two_gates(held, gate));
    // Another connection of the same source, at work the whole time.
    const int sibling = dial_from(live.port(), "127.0.0.1");
    ASSERT_GE(sibling, 0);
    ASSERT_TRUE(send_all(sibling, post(R"({"jsonrpc":"2.0","id":3,"method":"tesmir_getVersion"})")));
    ASSERT_TRUE(held.reached(1));
    ASSERT_TRUE(shows_open(*live.server, 1));

    const int fd = dial_from(live.port(), "127.0.0.1");
    ASSERT_GE(fd, 0);
    if (c.admitted) {
      ASSERT_TRUE(shows_open(*live.server, 2)) << "the client's connection was never admitted";
    }
    EXPECT_TRUE(c.before_going(fd, gate));
    ::close(fd);
    if (c.opens_the_batch_gate_after) gate.release();
    // Back to the sibling's slot alone: the client's given back, and only once.
    EXPECT_TRUE(shows_open(*live.server, 1)) << live.server->open_connections() << " open";
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(live.server->open_connections(), 1u);
    if (!c.opens_the_batch_gate_after) gate.release();
    held.release();
    EXPECT_NE(read_until(sibling, "\"v\"").find("\"v\""), std::string::npos) << "the sibling lost its slot";
    ::close(sibling);
    EXPECT_TRUE(shows_open(*live.server, 0)) << live.server->open_connections() << " open";
  }
}

}  // namespace
}  // namespace rooms_and_costs_sessions_cases
}  // namespace tesmir::rpc::test

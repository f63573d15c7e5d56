// The server's connection slots and the work it does for clients that have gone: one source
// cannot keep every slot from the others, sockets waiting on their client are cut sooner once
// the table fills, and a request whose client has closed its end is given up at its next step.
// Real sockets on loopback addresses (the crowding source is 127.0.0.2); every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/asio.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"
#include "rpc/server.hpp"

namespace tesmir::rpc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(BoundedPeersRpcSlots, TheSlotANewcomerTakes) {
  const auto t0 = Clock::now();
  const auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  struct Case {
    const char* what;
    std::vector<SlotView> open;
    const char* newcomer;
    std::optional<std::uint64_t> victim;
  };
  const std::vector<Case> cases = {
      {"an empty table", {}, "127.0.9.1", std::nullopt},
      {"one source holds all: its connection waiting longest",
       {{1, "127.0.9.2", true, at(3)}, {2, "127.0.9.2", true, at(1)}, {3, "127.0.9.2", true, at(2)}}, "127.0.9.1", 2},
      {"a connection at work is never taken",
       {{1, "127.0.9.2", false, at(0)}, {2, "127.0.9.2", true, at(5)}, {3, "127.0.9.2", false, at(0)}}, "127.0.9.1", 2},
      {"none waiting: refused", {{1, "127.0.9.2", false, at(0)}, {2, "127.0.9.2", false, at(0)}}, "127.0.9.1", std::nullopt},
      {"a source never takes from itself", {{1, "127.0.9.2", true, at(0)}, {2, "127.0.9.2", true, at(0)}}, "127.0.9.2",
       std::nullopt},
      {"only a source holding two more than the newcomer's gives",
       {{1, "127.0.9.1", true, at(0)}, {2, "127.0.9.2", true, at(0)}, {3, "127.0.9.2", true, at(1)}}, "127.0.9.1",
       std::nullopt},
      {"the source holding most gives first, though another waited longer",
       {{1, "127.0.9.3", true, at(0)},
        {2, "127.0.9.3", true, at(0)},
        {3, "127.0.9.2", true, at(4)},
        {4, "127.0.9.2", true, at(5)},
        {5, "127.0.9.2", true, at(6)}},
       "127.0.9.1", 3},
      {"equal waits: the lower id", {{7, "127.0.9.2", true, at(2)}, {6, "127.0.9.2", true, at(2)}}, "127.0.9.1", 6},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_slot_to_free(c.open, c.newcomer), c.victim) << c.what;

  const std::vector<SlotView> open = {
      {1, "a", true, at(0)}, {2, "a", true, at(6)}, {3, "b", false, at(0)}, {4, "b", true, at(5)}};
  EXPECT_EQ(slots_waiting_past(open, at(10), 5s), (std::vector<std::uint64_t>{1, 4}));
  EXPECT_EQ(slots_waiting_past(open, at(4), 5s), std::vector<std::uint64_t>{});
}

// ---- over sockets

int dial_from(std::uint16_t port, const char* source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, source, &src.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string post(std::string_view body) {
  return "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What arrives until `text` is in it, the connection ends or the receive timeout passes.
std::string read_until(int fd, std::string_view text) {
  std::string in;
  char buf[65536];
  std::size_t from = 0;  // where the text may start in what is new
  while (in.find(text, from) == std::string::npos) {
    from = in.size() >= text.size() ? in.size() - text.size() + 1 : 0;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return in;
}

// Whether the server has closed the connection (what it sent is read and dropped).
bool closed_by_server(int fd, std::chrono::milliseconds within) {
  const auto until = Clock::now() + within;
  char buf[4096];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return true;
  }
  return false;
}

struct LiveServer {
  LiveServer(ServerLimits limits, std::shared_ptr<MethodRegistry> reg) : registry(std::move(reg)) {
    for (int i = 0; i < 4; ++i) pool.emplace_back([&] { workers.run(); });
    pool.emplace_back([&] { blocking.run(); });
    auto s = HttpServer::bind(workers, blocking, "127.0.0.1", 0);
    EXPECT_TRUE(s);
    server = *s;
    server->start(std::make_shared<RpcServer>(), registry, limits);
  }
  ~LiveServer() {
    server->stop();
    workers.stop();
    blocking.stop();
    for (auto& t : pool) t.join();
  }
  std::uint16_t port() const { return server->port(); }

  asio::io_context workers, blocking;
  asio::executor_work_guard<asio::io_context::executor_type> gw = asio::make_work_guard(workers);
  asio::executor_work_guard<asio::io_context::executor_type> gb = asio::make_work_guard(blocking);
  std::vector<std::thread> pool;
  std::shared_ptr<MethodRegistry> registry;
  std::shared_ptr<HttpServer> server;
};

const std::string kRead = R"({"jsonrpc":"2.0","id":7,"method":"tesmir_getBalance","params":["r"]})";

std::shared_ptr<MethodRegistry> echo_registry() {
  auto reg = std::make_shared<MethodRegistry>(MethodRegistry::AnyRow{});
  reg->group(&no_deps).add<std::string>(Method::tesmir_getBalance,
                                        [](const NoDeps&, const std::string& a) -> RpcResult<std::string> { return a; });
  return reg;
}

TEST(BoundedPeersRpcSlots, OneSourceHoldingEverySlotLeavesRoomForAnother) {
  LiveServer live({}, echo_registry());
  // 256 sockets from one source that never send a byte, and some of its renewals.
  std::vector<int> idle;
  for (int i = 0; i < 256; ++i) {
    idle.push_back(dial_from(live.port(), "127.0.0.2"));
    ASSERT_GE(idle.back(), 0);
  }
  std::this_thread::sleep_for(300ms);
  // Another source's read is answered: it took the place of a socket of the crowding source.
  const int other = dial_from(live.port(), "127.0.0.1");
  ASSERT_TRUE(send_all(other, post(kRead)));
  EXPECT_NE(read_until(other, R"("result":"r")").find(R"({"jsonrpc":"2.0","id":7,"result":"r"})"), std::string::npos);
  // While that one stays, the crowding source's newcomer is turned away: it takes nothing back.
  const int more = dial_from(live.port(), "127.0.0.2");
  ASSERT_TRUE(send_all(more, post(kRead)));
  EXPECT_NE(read_until(more, "later.").find("HTTP/1.1 429"), std::string::npos);
  ::close(more);
  ::close(other);
  // Under pressure, sockets that have waited on their client 5 s go when the next one comes.
  std::this_thread::sleep_for(5500ms);
  const int late = dial_from(live.port(), "127.0.0.3");
  ASSERT_TRUE(send_all(late, post(kRead)));
  EXPECT_NE(read_until(late, R"("result":"r")").find(R"("result":"r")"), std::string::npos);
  ::close(late);
  std::size_t cut = 0;
  const auto until = Clock::now() + 5s;
  for (int fd : idle)
    cut += closed_by_server(fd, std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()), 1ms));
  EXPECT_EQ(cut, idle.size());
  for (int fd : idle) ::close(fd);
}

// A connection writing an answer its client does not take waits on that client as one idle
// for its next request does: one source whose every connection is stuck in such a write
// still gives up a slot to another source.
TEST(BoundedPeersRpcSlots, ASourceStalledInItsWritesLeavesRoomForAnother) {
  ServerLimits limits;
  limits.max_connections = 8;
  limits.pressure_connections = 8;
  limits.pressure_idle_timeout = std::chrono::minutes(5);  // only a newcomer's claim frees a slot
  auto reg = echo_registry();
  std::atomic<int> runs{0};
  // More than the sockets between a client and the server buffer.
  const std::string big(9 * 1024 * 1024, 'b');
  reg->group(&no_deps).add<>(Method::tesmir_getVersion, [&](const NoDeps&) -> RpcResult<std::string> {
    ++runs;
    return big;
  });
  LiveServer live(limits, reg);
  std::vector<int> stalled;
  for (int i = 0; i < 8; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &src.sin_addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(live.port());
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_TRUE(send_all(fd, post(R"({"jsonrpc":"2.0","id":1,"method":"tesmir_getVersion"})")));
    stalled.push_back(fd);
  }
  for (int i = 0; i < 2000 && runs.load() < 8; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(runs.load(), 8);
  std::this_thread::sleep_for(300ms);  // each answer is in its write by now
  const int other = dial_from(live.port(), "127.0.0.1");
  ASSERT_TRUE(send_all(other, post(kRead)));
  const std::string got = read_until(other, R"("result":"r")");
  EXPECT_NE(got.find(R"({"jsonrpc":"2.0","id":7,"result":"r"})"), std::string::npos) << got.substr(0, 200);
  ::close(other);
  for (int fd : stalled) ::close(fd);
}

// A gate the test opens: the method's calls are counted, and the first one waits at the gate.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> runs{0};
  void pass() {
    if (++runs > 1) return;
    std::unique_lock lock(m);
    cv.wait_for(lock, 30s, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(BoundedPeersRpcAbandon, ABatchWhoseClientLeftStopsAtTheNextRequest) {
  auto reg = echo_registry();
  Gate gate;
  reg->group(&no_deps).add<>(Method::tesmir_getVersion, [&](const NoDeps&) -> RpcResult<std::string> {
    gate.pass();
    return std::string("v");
  });
  LiveServer live({}, reg);
  std::string batch = "[";
  for (int i = 0; i < 50; ++i)
    batch += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tesmir_getVersion"})";
  batch += "]";
  const int fd = dial_from(live.port(), "127.0.0.1");
  ASSERT_TRUE(send_all(fd, post(batch)));
  for (int i = 0; i < 2000 && gate.runs.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(gate.runs.load(), 1);
  ::close(fd);
  std::this_thread::sleep_for(200ms);
  gate.release();
  // The same batch from a client that stays is answered whole, after the first one ended.
  const int stays = dial_from(live.port(), "127.0.0.1");
  ASSERT_TRUE(send_all(stays, post(batch)));
  EXPECT_NE(read_until(stays, R"("id":49,"result":"v"})").find(R"("id":49,"result":"v"})"), std::string::npos);
  ::close(stays);
  EXPECT_EQ(gate.runs.load(), 51) << "the requests of the batch whose client had gone were run";
}

// What a client asked the node to do is done though it leaves before the answer, closing its
// end or only half-closing it: its reads are given up, but a guarded call (a submission) and
// a notification still run, also the ones of the batch after the point where it left.
TEST(BoundedPeersRpcAbandon, ASubmissionWhoseClientLeftIsStillMade) {
  for (const bool half : {false, true}) {
    auto reg = echo_registry();
    Gate gate;
    std::atomic<int> reads{0};
    std::mutex mu;
    std::vector<std::string> sent;
    reg->group(&no_deps).add<>(Method::tesmir_getVersion, [&](const NoDeps&) -> RpcResult<std::string> {
      ++reads;
      gate.pass();
      return std::string("v");
    });
    reg->group(&no_deps).add<std::string>(Method::tesmir_sendTransaction,
                                          [&](const NoDeps&, const std::string& tx) -> RpcResult<std::string> {
                                            std::lock_guard lock(mu);
                                            sent.push_back(tx);
                                            return tx;
                                          });
    LiveServer live({}, reg);
    const int fd = dial_from(live.port(), "127.0.0.1");
    ASSERT_TRUE(send_all(fd, post(R"([{"jsonrpc":"2.0","id":1,"method":"tesmir_getVersion"},)"
                                  R"({"jsonrpc":"2.0","id":2,"method":"tesmir_sendTransaction","params":["aa"]},)"
                                  R"({"jsonrpc":"2.0","id":3,"method":"tesmir_getVersion"},)"
                                  R"({"jsonrpc":"2.0","method":"tesmir_sendTransaction","params":["bb"]}])")));
    for (int i = 0; i < 2000 && reads.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(reads.load(), 1);
    if (half) {
      ::shutdown(fd, SHUT_WR);
    } else {
      ::close(fd);
    }
    std::this_thread::sleep_for(200ms);
    gate.release();
    // A later client's call is answered once the batch has ended, the server being in order.
    const int stays = dial_from(live.port(), "127.0.0.1");
    ASSERT_TRUE(send_all(stays, post(kRead)));
    EXPECT_NE(read_until(stays, R"("result":"r")").find(R"("result":"r")"), std::string::npos);
    ::close(stays);
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(mu);
        if (sent.size() >= 2) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(sent, (std::vector<std::string>{"aa", "bb"})) << (half ? "half-closed" : "closed");
    EXPECT_EQ(reads.load(), 1) << "the read after the client left was run";
    if (half) ::close(fd);
  }
}

// A read whose answer needs a share of the answer budget waits for it with its answer dropped;
// when its client leaves meanwhile, the share it is granted goes straight back and the answer
// is never built again.
TEST(BoundedPeersRpcAbandon, AClientThatLeftWhileWaitingForItsShareIsNotAnsweredAgain) {
  ServerLimits limits;
  limits.answer_bytes = limits.max_response_bytes;  // one share
  // Each client names itself in its call, so what is counted is whose read was built.
  auto reg = std::make_shared<MethodRegistry>(MethodRegistry::AnyRow{});
  std::mutex mu;
  std::map<std::string, int> runs;
  const auto runs_of = [&](const std::string& who) {
    std::lock_guard lock(mu);
    return runs[who];
  };
  // More than the sockets between a client and the server buffer, so that an unread answer
  // holds its share.
  const std::string big(9 * 1024 * 1024, 'b');
  reg->group(&no_deps).add<std::string>(Method::tesmir_getBalance,
                                        [&](const NoDeps&, const std::string& who) -> RpcResult<std::string> {
                                          std::lock_guard lock(mu);
                                          ++runs[who];
                                          return big;
                                        });
  LiveServer live(limits, reg);
  const auto call = [](std::string_view who) {
    return post(R"({"jsonrpc":"2.0","id":1,"method":"tesmir_getBalance","params":[")" + std::string(who) + R"("]})");
  };
  // The share goes to a client that never reads its answer.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  {
    const int small = 4096;
    ::setsockopt(holder, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(live.port());
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::connect(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ASSERT_TRUE(send_all(holder, call("holder")));
  // Its answer starts to arrive once it holds the share: only then may the second client ask,
  // or that one could take the share first.
  {
    pollfd p{holder, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "the holder's answer never started";
  }
  ASSERT_EQ(runs_of("holder"), 1);
  // A second client's read is built once, dropped, and waits; then that client leaves.
  const int leaver = dial_from(live.port(), "127.0.0.1");
  ASSERT_TRUE(send_all(leaver, call("leaver")));
  for (int i = 0; i < 2000 && runs_of("leaver") < 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(runs_of("leaver"), 1);
  // The pauses give the server time to see each close on a loaded machine; nothing here is
  // measured.
  std::this_thread::sleep_for(300ms);
  ::close(leaver);
  std::this_thread::sleep_for(1s);
  // The holder goes: its share passes to the waiting read, whose client is gone.
  ::close(holder);
  std::this_thread::sleep_for(1s);
  // The share is free again for a client that stays: its read is answered (built twice if the
  // holder's share had not come back yet when it asked, which a loaded machine may do).
  const int stays = dial_from(live.port(), "127.0.0.1");
  ASSERT_TRUE(send_all(stays, call("stays")));
  EXPECT_EQ(read_until(stays, std::string(64, 'b') + "\"}").find("HTTP/1.1 200"), 0u);
  ::close(stays);
  EXPECT_EQ(runs_of("leaver"), 1) << "the read of the client that left was built again";
  EXPECT_EQ(runs_of("holder"), 1);
}

}  // namespace
}  // namespace tesmir::rpc

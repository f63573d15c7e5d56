// The server's connection slots and the work it does for clients that have gone: one source
// cannot keep every slot from the others, sockets waiting on their client are cut sooner once
// the table fills, and a request whose client has closed its end is given up at its next step.
// Real sockets on loopback addresses (the crowding source is 127.0.0.2); every wait is bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "rpc/live_server_fixture.hpp"
#include "rpc/slot_rules.hpp"

namespace tesmir::rpc {
namespace {

using namespace std::chrono_literals;
using namespace test;

TEST(BoundedPeersRpcSlots, OneSourceHoldingEverySlotLeavesRoomForAnother) {
  LiveServer live({}, echo_registry());
  // 256 sockets from one source that never send a byte, and some of its renewals.
  std::vector<int> idle;
  for (int i = 0; i < 256; ++i) {
    idle.push_back(dial_from(live.port(), "127.0.0.2"));
    ASSERT_GE(idle.back(), 0);
  }
  // The server takes each into its table as it accepts it: the test goes on once the listener
  // holds none of them, which on a loaded machine may be a while after the last connect.
  ASSERT_TRUE(tesmir::test::accepted_all_within(live.port(), 15s, [] { std::this_thread::sleep_for(10ms); }))
      << "the server did not accept them all";
  // Another source's read is answered: it took the place of a socket of the crowding source.
  const int other = dial_from(live.port(), "127.0.0.1");
  ASSERT_TRUE(send_all(other, post(kRead)));
  EXPECT_NE(read_until(other, R"("result":"r")").find(R"({"jsonrpc":"2.0","id":7,"result":"r"})"), std::string::npos);
  // The crowding source's newcomer takes the place of one of its own silent sockets, not
  // that of the other source's caller, which is still answered.
  const int more = dial_from(live.port(), "127.0.0.2");
  ASSERT_TRUE(send_all(more, post(kRead)));
  EXPECT_NE(read_until(more, R"("result":"r")").find("HTTP/1.1 200"), std::string::npos);
  ASSERT_TRUE(send_all(other, post(kRead)));
  EXPECT_NE(read_until(other, R"("result":"r")").find("HTTP/1.1 200"), std::string::npos);
  ::close(more);
  ::close(other);
  // Under pressure, sockets that have waited on their client 5 s go when the next one comes.
  // Each has waited from when the server took it in, which was before the test went on above.
  std::this_thread::sleep_for(5500ms);
  const int late = dial_from(live.port(), "127.0.0.3");
  ASSERT_TRUE(send_all(late, post(kRead)));
  EXPECT_NE(read_until(late, R"("result":"r")").find(R"("result":"r")"), std::string::npos);
  ::close(late);
  std::size_t cut = 0;
  const auto until = SteadyClock::now() + 5s;
  for (int fd : idle)
    cut += closed_by_server(fd, std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()), 1ms));
  EXPECT_EQ(cut, idle.size());
  for (int fd : idle) ::close(fd);
}

// A connection writing an answer its client does not take waits on that client: one source
// whose every connection is stuck in such a write still gives up a slot to another source once
// the writes have stalled past the give-way.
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
  // Each answer is in its write by now, and has stalled past the give-way.
  std::this_thread::sleep_for(kStalledGiveWay + 300ms);
  const int other = dial_from(live.port(), "127.0.0.1");
  ASSERT_TRUE(send_all(other, post(kRead)));
  const std::string got = read_until(other, R"("result":"r")");
  EXPECT_NE(got.find(R"({"jsonrpc":"2.0","id":7,"result":"r"})"), std::string::npos) << got.substr(0, 200);
  ::close(other);
  for (int fd : stalled) ::close(fd);
}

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
// a notification of one still run, also the ones of the batch after the point where it left.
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

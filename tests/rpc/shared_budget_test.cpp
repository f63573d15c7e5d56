// Budgets the RPC server's clients share, as one source would use them up: the whole-state
// permit given by turns among the sources waiting for it, a whole-state read that gets no turn in
// time answered busy, and refusals that say why however many the server is making at once. Real
// sockets on loopback sources; every wait is bounded.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc/live_server_fixture.hpp"

namespace tesmir::rpc {
namespace {

using namespace std::chrono_literals;
using namespace test;

// One permit: it goes round the sources waiting, in the order each came into line, a source
// given it with more callers waiting going behind every source then in line; a source new to the
// line goes behind those in it, whether they were given turns before or not; within a source, in
// order of asking. A caller without a source takes it only when it is free and nobody waits; a
// waiter that leaves is not given it, and one given it as it leaves holds it.
TEST(SharedBudget, WholeStateTurnsGoRoundTheWaitingSourcesInTheOrderTheyCame) {
  SourcePermits permits(1);
  std::vector<std::string> given;
  const auto ask = [&](const char* source, const char* who) {
    return permits.acquire_or_wait(source, [&given, who] { given.emplace_back(who); });
  };
  const auto release = [&](int times) {
    for (int i = 0; i < times; ++i) permits.release();
  };
  EXPECT_EQ(ask("a", "a1"), 0u) << "a free permit is given at once";
  EXPECT_FALSE(permits.try_acquire());
  const auto a2 = ask("a", "a2");
  const auto a3 = ask("a", "a3");
  ask("b", "b1");
  ask("c", "c1");
  EXPECT_NE(a2, 0u);
  EXPECT_NE(a3, 0u);
  EXPECT_EQ(permits.waiting(), 4u);
  permits.release();
  EXPECT_FALSE(permits.try_acquire()) << "a caller without a source went ahead of those waiting";
  release(2);
  EXPECT_EQ(given, (std::vector<std::string>{"a2", "b1", "c1"}));
  // b, given a turn before, asks again ahead of d, which never had one: d waits its turn behind
  // b, as behind a, whose third caller still waits.
  ask("b", "b2");
  ask("d", "d1");
  release(3);
  EXPECT_EQ(given, (std::vector<std::string>{"a2", "b1", "c1", "a3", "b2", "d1"}));
  // Three callers of e came before f's one: f waits one turn of e, not three.
  ask("e", "e1");
  ask("e", "e2");
  ask("e", "e3");
  ask("f", "f1");
  ask("e", "e4");
  release(5);
  EXPECT_EQ(std::vector<std::string>(given.begin() + 6, given.end()),
            (std::vector<std::string>{"e1", "f1", "e2", "e3", "e4"}));
  EXPECT_EQ(permits.waiting(), 0u);
  // A waiter that leaves is not given the permit, which is free once given back; its source's
  // place in line goes with its last caller.
  const auto g1 = ask("g", "g1");
  ask("h", "h1");
  EXPECT_FALSE(permits.leave(g1));
  EXPECT_EQ(permits.waiting(), 1u);
  ask("g", "g2");
  release(2);
  EXPECT_EQ(std::vector<std::string>(given.begin() + 11, given.end()), (std::vector<std::string>{"h1", "g2"}));
  permits.release();
  EXPECT_TRUE(permits.try_acquire());
  // Given the permit as it leaves, the waiter holds it.
  const auto i1 = ask("i", "i1");
  permits.release();
  EXPECT_EQ(given.back(), "i1");
  EXPECT_TRUE(permits.leave(i1));
  EXPECT_FALSE(permits.try_acquire());
  permits.release();
  EXPECT_TRUE(permits.try_acquire());
  permits.release();
}

// A registry whose whole-state read (tesmir_getStateRoot, on the blocking pool) passes `gate`
// before it answers "w", and the request for it.
auto gated_whole_state_registry(Gate& gate) {
  auto reg = echo_registry();
  reg->group(&no_deps).add<>(
      Method::tesmir_getStateRoot,
      [&gate](const NoDeps&) -> RpcResult<std::string> {
        gate.pass();
        return std::string("w");
      },
      BodyOptions{.blocking = true, .whole_state = true});
  return reg;
}

std::string whole_state_read(int id) {
  return post(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tesmir_getStateRoot"})");
}

// A whole-state read whose walk waits at a gate: one address holds the permit, another's read
// waits its turn, is answered busy once the wait is over, and is answered once the permit is back.
TEST(SharedBudget, AWholeStateReadThatGetsNoTurnInItsWaitIsAnsweredBusy) {
  ServerLimits limits;
  limits.whole_state_wait = 300ms;
  Gate gate;
  auto reg = gated_whole_state_registry(gate);
  ASSERT_TRUE(reg->faults().empty()) << reg->faults().front();
  LiveServer live(limits, reg);
  const int holder = dial_from(live.port(), "127.0.0.2");
  ASSERT_TRUE(send_all(holder, whole_state_read(3)));
  for (int i = 0; i < 2000 && gate.runs.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(gate.runs.load(), 1);
  const int other = dial_from(live.port(), "127.0.0.3");
  const auto t0 = SteadyClock::now();
  ASSERT_TRUE(send_all(other, whole_state_read(4)));
  const std::string busy = read_until(other, "}}}");
  EXPECT_GE(SteadyClock::now() - t0, limits.whole_state_wait);
  EXPECT_NE(busy.find(R"({"jsonrpc":"2.0","id":4,"error":{"code":-32001,"message":"busy: another whole-state read is )"
                      R"(running on this node; retry","data":{"retryable":true}}})"),
            std::string::npos)
      << busy;
  gate.release();
  EXPECT_NE(read_until(holder, R"("result":"w")").find(R"({"jsonrpc":"2.0","id":3,"result":"w"})"), std::string::npos);
  ASSERT_TRUE(send_all(other, whole_state_read(4)));
  EXPECT_NE(read_until(other, R"("result":"w")").find(R"({"jsonrpc":"2.0","id":4,"result":"w"})"), std::string::npos);
  EXPECT_EQ(gate.runs.load(), 2) << "the busy read's walk was run";
  ::close(holder);
  ::close(other);
}

// A whole-state read waiting its turn whose client leaves gives up its place in line long before
// its wait is over, and its walk is never run: the permit given back is free for the next caller.
TEST(SharedBudget, AWholeStateReadWhoseClientLeavesWhileItWaitsLeavesTheLine) {
  ServerLimits limits;
  limits.whole_state_wait = 30s;
  Gate gate;
  auto reg = gated_whole_state_registry(gate);
  ASSERT_TRUE(reg->faults().empty()) << reg->faults().front();
  LiveServer live(limits, reg);
  SourcePermits& permits = *live.handle->whole_state_permits;
  const auto waits_until = [&](std::size_t n) {
    for (int i = 0; i < 2000 && permits.waiting() != n; ++i) std::this_thread::sleep_for(5ms);
    return permits.waiting() == n;
  };
  const int holder = dial_from(live.port(), "127.0.0.2");
  ASSERT_TRUE(send_all(holder, whole_state_read(3)));
  for (int i = 0; i < 2000 && gate.runs.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(gate.runs.load(), 1);
  const int other = dial_from(live.port(), "127.0.0.3");
  ASSERT_TRUE(send_all(other, whole_state_read(4)));
  ASSERT_TRUE(waits_until(1)) << "the second read never came into line";
  ::close(other);
  // Ten seconds of a thirty-second wait: only a wait that looks at its client leaves in them.
  EXPECT_TRUE(waits_until(0)) << "a read whose client left still waits in line";
  gate.release();
  EXPECT_NE(read_until(holder, R"("result":"w")").find(R"({"jsonrpc":"2.0","id":3,"result":"w"})"), std::string::npos);
  EXPECT_TRUE(permits.try_acquire()) << "the permit given back went to a read nobody waits for";
  permits.release();
  EXPECT_EQ(gate.runs.load(), 1) << "the walk of a read whose client left was run";
  ::close(holder);
}

// The one slot held, and no claims on another source's: every newcomer is refused. The first
// refused keep their connections open, so that the server lingers on each for its client to go;
// past as many as it lingers on, a refused newcomer is still answered with its status and text,
// never a bare close or a reset.
TEST(SharedBudget, EveryRefusalIsAnsweredWith429PastTheOnesTheServerLingersOn) {
  ServerLimits limits;
  limits.max_connections = 1;
  limits.source_claim_burst = 0;
  limits.source_claims_per_second = 0;
  LiveServer live(limits, echo_registry());
  const int held = dial_from(live.port(), "127.0.0.2");
  ASSERT_TRUE(send_all(held, post(kRead)));
  ASSERT_NE(read_until(held, R"("result":"r")").find(R"("result":"r")"), std::string::npos);
  std::vector<int> refused;
  int told = 0;
  for (int i = 0; i < 100; ++i) {
    refused.push_back(dial_from(live.port(), "127.0.0.3", 5s));
    if (refused.back() < 0 || !send_all(refused.back(), post(kRead))) continue;
    const std::string got = read_until(refused.back(), "later.");
    told += got.starts_with("HTTP/1.1 429") && got.ends_with("Too many connections. Please try again later.");
  }
  EXPECT_EQ(told, 100);
  const int fresh = dial_from(live.port(), "127.0.0.4", 5s);
  ASSERT_TRUE(send_all(fresh, post(kRead)));
  EXPECT_TRUE(read_until(fresh, "later.").starts_with("HTTP/1.1 429"));
  for (int fd : refused)
    if (fd >= 0) ::close(fd);
  for (int fd : {held, fresh}) ::close(fd);
}

}  // namespace
}  // namespace tesmir::rpc

// Slots a fast client cannot keep from the others, and no work for clients that have gone: a
// connection that never sent a request gives way to any newcomer, a source past its rate of
// claims takes only free slots, a client that closed frees its slot before its body is read
// for calls, and a notification of a read does nothing once its client has gone. Real
// sockets on loopback sources; every wait is bounded.
#include <netinet/tcp.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/log_budget.hpp"
#include "rpc/live_server_fixture.hpp"
#include "rpc/slot_table.hpp"

namespace tesmir::rpc {
namespace {

using namespace std::chrono_literals;
using namespace test;

TEST(FairSlots, TheSlotANewcomerTakes) {
  const auto t0 = Clock::now();
  const auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  // A caller: has sent a request; opened at `o`, waiting (or not) since `w`.
  const auto caller = [&](std::uint64_t id, const char* ip, bool waiting, int o, int w = 0) {
    return SlotView{id, ip, waiting, at(w), true, at(o)};
  };
  const auto silent = [&](std::uint64_t id, const char* ip, int o) { return SlotView{id, ip, true, at(o), false, at(o)}; };
  // A caller waiting for a budget other connections hold.
  const auto queued = [&](std::uint64_t id, const char* ip, int o) {
    return SlotView{id, ip, false, at(o), true, at(o), true};
  };
  // A caller idle on its client `ms` before the newcomer comes (at 10 s).
  const auto idle_ms = [&](std::uint64_t id, const char* ip, int ms) {
    return SlotView{id, ip, true, at(10) - std::chrono::milliseconds(ms), true, at(0)};
  };
  // A caller waiting on its client `ms` in the middle of a request: its body still arriving,
  // or its answer still being taken.
  const auto mid_ms = [&](std::uint64_t id, const char* ip, int ms) {
    return SlotView{id, ip, true, at(10) - std::chrono::milliseconds(ms), true, at(0), false, true};
  };
  struct Case {
    const char* what;
    std::vector<SlotView> open;
    const char* newcomer;
    std::optional<std::uint64_t> victim;
  };
  const std::vector<Case> cases = {
      {"an empty table", {}, "127.0.9.1", std::nullopt},
      {"a silent connection goes before any caller, however young",
       {caller(1, "127.0.9.2", true, 0), caller(2, "127.0.9.2", true, 1), silent(3, "127.0.9.3", 9)}, "127.0.9.1", 3},
      {"a silent connection of the newcomer's own source goes too",
       {caller(1, "127.0.9.2", true, 0), silent(2, "127.0.9.1", 5)}, "127.0.9.1", 2},
      {"of the silent ones, the source holding most",
       {silent(1, "127.0.9.3", 1), silent(2, "127.0.9.2", 3), silent(3, "127.0.9.2", 2), caller(4, "127.0.9.3", false, 0),
        caller(5, "127.0.9.3", false, 0)},
       "127.0.9.1", 1},
      {"of one source's silent ones, the one silent longest (ties to the lower id)",
       {silent(4, "127.0.9.2", 3), silent(2, "127.0.9.2", 1), silent(3, "127.0.9.2", 1)}, "127.0.9.1", 2},
      {"of callers, the youngest waiting one of the source holding most",
       {caller(1, "127.0.9.2", true, 1), caller(2, "127.0.9.2", true, 5), caller(3, "127.0.9.2", true, 3)}, "127.0.9.1", 2},
      {"a caller at work is never taken",
       {caller(1, "127.0.9.2", false, 9), caller(2, "127.0.9.2", true, 1), caller(3, "127.0.9.2", false, 8)}, "127.0.9.1",
       2},
      {"no caller waiting: refused", {caller(1, "127.0.9.2", false, 0), caller(2, "127.0.9.2", false, 0)}, "127.0.9.1",
       std::nullopt},
      {"only a source holding two more callers than the newcomer's gives",
       {caller(1, "127.0.9.1", false, 0), caller(2, "127.0.9.2", true, 0), caller(3, "127.0.9.2", true, 1)},
       "127.0.9.1", std::nullopt},
      {"a caller waiting on a budget gives way as one waiting on its client",
       {caller(1, "127.0.9.2", false, 0), queued(2, "127.0.9.2", 3), caller(3, "127.0.9.2", false, 5)}, "127.0.9.1", 2},
      {"one source holding every slot: its own caller idle longest gives way to its newcomer",
       {caller(1, "127.0.0.1", true, 0, 7), caller(2, "127.0.0.1", true, 1, 4), caller(3, "127.0.0.1", false, 2),
        caller(4, "127.0.0.1", true, 3, 6)},
       "127.0.0.1", 2},
      {"a source gives its own callers only when no other source owes a slot",
       {caller(1, "127.0.0.1", true, 0, 1), caller(2, "127.0.0.1", true, 0, 1), caller(3, "127.0.9.2", true, 0, 5),
        caller(4, "127.0.9.2", true, 1, 5), caller(5, "127.0.9.2", true, 2, 5), caller(6, "127.0.9.2", true, 3, 5),
        caller(7, "127.0.9.2", true, 4, 5)},
       "127.0.0.1", 7},
      {"its own callers at work, queued, or idle under a second keep their place",
       {caller(1, "127.0.0.1", false, 0), queued(2, "127.0.0.1", 0), idle_ms(3, "127.0.0.1", 999)}, "127.0.0.1",
       std::nullopt},
      {"its own callers in the middle of a request keep their place while stalled under two seconds",
       {mid_ms(1, "127.0.0.1", 1999), mid_ms(2, "127.0.0.1", 1500), caller(3, "127.0.0.1", false, 0)}, "127.0.0.1",
       std::nullopt},
      {"of its own callers stalled in the middle of a request two seconds or more, the one stalled longest goes",
       {mid_ms(1, "127.0.0.1", 3000), mid_ms(2, "127.0.0.1", 9000), caller(3, "127.0.0.1", false, 0)}, "127.0.0.1", 2},
      {"of its own, the caller idle between requests goes, not the older one mid-request",
       {mid_ms(1, "127.0.0.1", 9000), idle_ms(2, "127.0.0.1", 1500), mid_ms(3, "127.0.0.1", 5000)}, "127.0.0.1", 2},
      {"a source holding more gives a caller mid-request as any waiting one",
       {mid_ms(1, "127.0.9.2", 100), mid_ms(2, "127.0.9.2", 200)}, "127.0.9.1", 2},
      {"the source holding most gives first, though another's caller is younger",
       {caller(1, "127.0.9.3", true, 9), caller(2, "127.0.9.3", true, 9), caller(3, "127.0.9.2", true, 4),
        caller(4, "127.0.9.2", true, 5), caller(5, "127.0.9.2", true, 6)},
       "127.0.9.1", 5},
      {"callers opened together: the higher id", {caller(6, "127.0.9.2", true, 2), caller(7, "127.0.9.2", true, 2)},
       "127.0.9.1", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_slot_to_free(c.open, c.newcomer, at(10)), c.victim) << c.what;

  // Waiting on a budget is not silence: no idle cut takes it.
  const std::vector<SlotView> open = {caller(1, "a", true, 0, 0), caller(2, "a", true, 0, 6), caller(3, "b", false, 0),
                                      caller(4, "b", true, 0, 5), queued(5, "b", 0)};
  EXPECT_EQ(slots_waiting_past(open, at(10), 5s), (std::vector<std::uint64_t>{1, 4}));
  EXPECT_EQ(slots_waiting_past(open, at(4), 5s), std::vector<std::uint64_t>{});
}

// The slot rules count sources by address group: the addresses of one IPv6 /48 or IPv4 /24
// are one source, loopback and private addresses each their own, a mapped IPv4 address the
// address it carries. A host dialling from many addresses of its block holds one share.
TEST(FairSlots, SourcesAreAddressGroups) {
  struct Same {
    const char* a;
    const char* b;
    bool same;
  };
  const std::vector<Same> pairs = {
      {"2001:db8:1:2::1", "2001:db8:1:ffff::9", true},  {"2001:db8:1::1", "2001:db8:2::1", false},
      {"203.0.113.7", "203.0.113.200", true},           {"203.0.113.7", "203.0.114.7", false},
      {"::ffff:203.0.113.7", "203.0.113.9", true},      {"127.0.0.2", "127.0.0.3", false},
      {"10.1.2.3", "10.1.2.4", false},                  {"::1", "127.0.0.1", false},
  };
  for (const auto& p : pairs) EXPECT_EQ(slot_source(p.a) == slot_source(p.b), p.same) << p.a << " " << p.b;

  // A table full of one IPv6 host's callers, each from its own address of one /48, and one
  // caller of another host: the host's newcomer from a fresh address of the block is of the
  // source holding most, so it takes its own idle caller and never the other host's.
  const auto t0 = Clock::now();
  // Opened `20 - id` seconds ago, idle on its client for `idle_s`.
  const auto view = [&](std::uint64_t id, const char* ip, int idle_s) {
    return SlotView{id, slot_source(ip), true, t0 - std::chrono::seconds(idle_s), true,
                    t0 - std::chrono::seconds(20 - static_cast<int>(id))};
  };
  const std::vector<SlotView> open = {view(1, "2001:db8:7:1::1", 5), view(2, "2001:db8:7:2::1", 3),
                                      view(3, "2001:db8:7:3::1", 2), view(4, "2001:db8:9::1", 9)};
  // Counted by address, each address would hold one slot and nothing would give.
  EXPECT_EQ(choose_slot_to_free(open, slot_source("2001:db8:7:4::1"), t0), 1u);
  // A newcomer of a third host takes the youngest caller of the host holding most.
  EXPECT_EQ(choose_slot_to_free(open, slot_source("2001:db8:5::1"), t0), 3u);
}

// The table itself counts a newcomer by its address group, whatever address it dials from: public
// IPv4 addresses of one /24, and IPv6 addresses of one /48, draw from one source's rate of opens
// and hold one share of the slots, while a neighbouring block is a source of its own. (Live
// tests dial from loopback, where every address is a group of its own.)
TEST(FairSlots, TheTableCountsANewcomerByItsAddressGroup) {
  asio::io_context io;
  const auto ex = io.get_executor();
  struct Block {
    std::vector<const char*> inside;  // three addresses of one block
    const char* neighbour;            // one of the block next to it
  };
  const std::vector<Block> blocks = {
      {{"203.0.113.7", "203.0.113.200", "203.0.113.9"}, "203.0.114.7"},
      {{"2001:db8:7:1::1", "2001:db8:7:ffff::2", "2001:db8:7:abcd:1:2:3:4"}, "2001:db8:8::1"},
      {{"::ffff:198.51.100.1", "198.51.100.2", "198.51.100.254"}, "198.51.101.1"},
  };
  for (const auto& b : blocks) {
    SCOPED_TRACE(b.neighbour);
    // Two opens for each source, refilled too slowly to matter.
    ServerLimits rates;
    rates.source_open_burst = 2;
    rates.source_opens_per_second = 0.001;
    SlotTable table;
    EXPECT_TRUE(table.admit(b.inside[0], ex, rates).slot);
    EXPECT_TRUE(table.admit(b.inside[1], ex, rates).slot);
    const auto third = table.admit(b.inside[2], ex, rates);
    EXPECT_FALSE(third.slot) << "a third address of the block opened as a source of its own";
    EXPECT_STREQ(third.refused, "past its rate of opens");
    EXPECT_TRUE(table.admit(b.neighbour, ex, rates).slot);

    // A full table: two waiting callers from two addresses of the block, one of the
    // neighbour's. The block holds two more than a newcomer of a third source, so its youngest
    // gives way; counted by address, every address would hold one and nothing would give.
    ServerLimits full;
    full.max_connections = 3;
    full.pressure_connections = 3;
    SlotTable slots;
    std::vector<SlotRef> open;
    for (const char* ip : {b.inside[0], b.inside[1], b.neighbour}) {
      open.push_back(slots.admit(ip, ex, full).slot);
      ASSERT_TRUE(open.back());
      SlotTable::set_requested(open.back());
      ASSERT_TRUE(slots.attach(open.back(), [] {}));
    }
    const auto newcomer = slots.admit("192.0.2.1", ex, full);
    ASSERT_TRUE(newcomer.slot) << newcomer.refused;
    EXPECT_EQ(newcomer.freed_source, slot_source(b.inside[0]));
    EXPECT_FALSE(slots.attach(open[1], [] {})) << "the block's youngest caller keeps its slot";
    EXPECT_TRUE(slots.attach(open[0], [] {}));
    EXPECT_TRUE(slots.attach(open[2], [] {}));
    // The block is even with the others now: a newcomer from a third address of it finds
    // nothing to take.
    SlotTable::set_requested(newcomer.slot);
    EXPECT_FALSE(slots.admit(b.inside[2], ex, full).slot);
  }
}

bool answered(int fd) {
  if (fd < 0 || !send_all(fd, post(kRead))) return false;
  return read_until(fd, R"("result":"r")").find(R"({"jsonrpc":"2.0","id":7,"result":"r"})") != std::string::npos;
}

// A table full of silent sockets of one source: every newcomer gets in, until the source of
// the newcomers has used up its claims; then it is refused while another source still gets in.
TEST(FairSlots, ASourcePastItsRateOfClaimsTakesOnlyFreeSlots) {
  ServerLimits limits;
  limits.max_connections = 8;
  limits.pressure_connections = 8;
  limits.pressure_idle_timeout = std::chrono::minutes(5);
  limits.source_claim_burst = 3;
  limits.source_claims_per_second = 0.001;
  LiveServer live(limits, echo_registry());
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) {
    fds.push_back(dial_from(live.port(), "127.0.0.2"));
    ASSERT_GE(fds.back(), 0);
  }
  std::this_thread::sleep_for(200ms);
  // Three claims: each newcomer of the crowding source takes one of its own silent slots.
  for (int i = 0; i < 3; ++i) {
    const int fd = dial_from(live.port(), "127.0.0.2");
    EXPECT_TRUE(answered(fd)) << i;
    fds.push_back(fd);
  }
  // Its fourth is refused; another source still claims a slot.
  const int refused = dial_from(live.port(), "127.0.0.2");
  ASSERT_TRUE(send_all(refused, post(kRead)));
  EXPECT_NE(read_until(refused, "later.").find("HTTP/1.1 429"), std::string::npos);
  ::close(refused);
  const int other = dial_from(live.port(), "127.0.0.3");
  EXPECT_TRUE(answered(other));
  ::close(other);
  // A slot its own client gave back is free: the source past its rate takes it.
  ::close(fds.back());
  fds.pop_back();
  std::this_thread::sleep_for(200ms);
  const int again = dial_from(live.port(), "127.0.0.2");
  EXPECT_TRUE(answered(again));
  ::close(again);
  for (int fd : fds) ::close(fd);
}

// A head whose body never follows makes no caller: a table full of such connections, one per
// source so that no source holds more than another, still gives way to a newcomer.
TEST(FairSlots, AHeadWithoutItsBodyGivesWayLikeSilence) {
  ServerLimits limits;
  limits.max_connections = 8;
  limits.pressure_connections = 8;
  limits.pressure_idle_timeout = std::chrono::minutes(5);
  LiveServer live(limits, echo_registry());
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) {
    const std::string source = "127.0.8." + std::to_string(i + 2);
    fds.push_back(dial_from(live.port(), source.c_str()));
    ASSERT_GE(fds.back(), 0);
    ASSERT_TRUE(send_all(fds.back(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                     "Content-Length: 100\r\n\r\n"));
  }
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 3; ++i) {
    const int fd = dial_from(live.port(), "127.0.8.20");
    EXPECT_TRUE(answered(fd)) << i;
    fds.push_back(fd);
  }
  for (int fd : fds) ::close(fd);
}

// A client that sent a submission and closed at once: its slot is free for another while the
// submission is still being made, and the submission is made.
TEST(FairSlots, AClientThatClosedFreesItsSlotBeforeItsBodyIsRun) {
  ServerLimits limits;
  limits.max_connections = 1;
  auto reg = echo_registry();
  Gate gate;
  reg->group(&no_deps).add<std::string>(Method::tesmir_sendTransaction,
                                        [&](const NoDeps&, const std::string& tx) -> RpcResult<std::string> {
                                          gate.pass();
                                          return tx;
                                        });
  LiveServer live(limits, reg);
  const int leaves = dial_from(live.port(), "127.0.0.2");
  // Corked, the request goes out with the end of the connection in one segment: the server
  // never sees the body without the close.
  const int one = 1;
  ::setsockopt(leaves, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
  ASSERT_TRUE(send_all(leaves, post(R"([{"jsonrpc":"2.0","id":1,"method":"tesmir_getBalance","params":["x"]},)"
                                    R"({"jsonrpc":"2.0","id":2,"method":"tesmir_sendTransaction","params":["aa"]}])")));
  ::close(leaves);
  for (int i = 0; i < 2000 && gate.runs.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(gate.runs.load(), 1) << "the submission of the client that closed was not made";
  // The one slot is free while the submission is held at the gate.
  const int next = dial_from(live.port(), "127.0.0.3");
  EXPECT_TRUE(answered(next));
  ::close(next);
  gate.release();
}

// A body whose client has gone is parsed only when it may hold a guarded call: whatever form
// the call takes in the text, it is made.
TEST(FairSlots, TheGuardedCallsOfAClientThatClosedAreMadeInWhateverFormTheyCame) {
  auto reg = echo_registry();
  std::mutex mu;
  std::set<std::string> sent;
  reg->group(&no_deps).add<std::string>(Method::tesmir_sendTransaction,
                                        [&](const NoDeps&, const std::string& tx) -> RpcResult<std::string> {
                                          std::lock_guard lock(mu);
                                          sent.insert(tx);
                                          return tx;
                                        });
  LiveServer live({}, reg);
  const std::vector<std::string> bodies = {
      R"({"jsonrpc":"2.0","id":1,"method":"tesmir_sendTransaction","params":["t1"]})",
      R"({ "method" :  "tesmir_sendTransaction", "jsonrpc":"2.0","id":2,"params":["t2"]})",
      R"({"jsonrpc":"2.0","id":3,"method":"tesmir_sendTransaction","params":["t3"]})",
      R"({"jsonrpc":"2.0","id":4,"method":"tesmir_sendTransaction","params":["t4"]})",
      R"([{"jsonrpc":"2.0","id":5,"method":"tesmir_getBalance","params":["method"]},)"
      R"({"jsonrpc":"2.0","method":"tesmir_sendTransaction","params":["t5"]}])",
      // Large enough to be read off the workers.
      "[" + std::string(300 * 1024, ' ') + R"({"jsonrpc":"2.0","id":6,"method":"tesmir_sendTransaction","params":["t6"]}])",
      // The name, or the key, spelt with an escape; a body too short for the key before it.
      R"({"jsonrpc":"2.0","id":7,"method":"tesmir_send\u0054ransaction","params":["t7"]})",
      R"({"jsonrpc":"2.0","id":8,"m\u0065thod":"tesmir_sendTransaction","params":["t8"]})",
      R"([{"method":"h"},{"jsonrpc":"2.0","id":9,"method":"tesmir_sendTransaction","params":["t9"]}])",
  };
  for (const auto& body : bodies) {
    const int fd = dial_from(live.port(), "127.0.0.2");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
    ASSERT_TRUE(send_all(fd, post(body)));
    ::close(fd);
  }
  const std::set<std::string> all = {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9"};
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(mu);
      if (sent == all) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(sent, all);
}

// Notifications of reads from a client that has gone are not run: neither the rest of a batch
// whose client left during it, nor bodies that waited for the request budget while their
// clients went.
TEST(FairSlots, NotificationsAndQueuedBodiesOfClientsThatLeftAreNotRun) {
  ServerLimits limits;
  std::string batch = "[";
  for (int i = 0; i < 50; ++i) batch += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","method":"tesmir_getVersion"})";
  batch += "]";
  limits.in_flight_small_bytes = batch.size();  // one body at a time
  auto reg = echo_registry();
  Gate gate;
  reg->group(&no_deps).add<>(Method::tesmir_getVersion, [&](const NoDeps&) -> RpcResult<std::string> {
    gate.pass();
    return std::string("v");
  });
  LiveServer live(limits, reg);
  const int first = dial_from(live.port(), "127.0.0.2");
  ASSERT_TRUE(send_all(first, post(batch)));
  for (int i = 0; i < 2000 && gate.runs.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(gate.runs.load(), 1);
  // Three more bodies wait for the budget the first one holds; all four clients go.
  std::vector<int> queued;
  for (int i = 0; i < 3; ++i) {
    queued.push_back(dial_from(live.port(), "127.0.0.2"));
    ASSERT_TRUE(send_all(queued.back(), post(batch)));
  }
  std::this_thread::sleep_for(200ms);
  ::close(first);
  for (int fd : queued) ::close(fd);
  std::this_thread::sleep_for(200ms);
  gate.release();
  // A client that stays is answered once they are done; nothing else of theirs ran.
  const int stays = dial_from(live.port(), "127.0.0.1");
  EXPECT_TRUE(answered(stays));
  ::close(stays);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gate.runs.load(), 1) << "notifications of clients that had gone were run";
  // While its client stays, a notification batch is run whole, and answered with nothing.
  const int present = dial_from(live.port(), "127.0.0.1");
  ASSERT_TRUE(send_all(present, post(batch)));
  EXPECT_NE(read_until(present, "\r\n\r\n").find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(gate.runs.load(), 51);
  ::close(present);
}


// One source holds every slot with keep-alive callers left idle, as one local program can for
// every other local one: a newcomer of the same source takes the place of the one idle
// longest once it has been idle a second, and the others keep theirs.
TEST(FairSlots, ANewcomerOfTheSourceHoldingEverySlotTakesItsIdleCallersPlace) {
  ServerLimits limits;
  limits.max_connections = 4;
  limits.pressure_connections = 4;
  limits.pressure_idle_timeout = std::chrono::minutes(5);
  LiveServer live(limits, echo_registry());
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    // The server starts a caller's idle wait once it has written the answer, which its client may
    // read first: a short pause before the next caller keeps the order of the waits the order of
    // the callers on a loaded machine, and all four still idle under a second below.
    if (i > 0) std::this_thread::sleep_for(150ms);
    fds.push_back(dial_from(live.port(), "127.0.0.1"));
    ASSERT_TRUE(answered(fds.back())) << i;
  }
  // The first is refused while the callers have been idle under a second.
  const int early = dial_from(live.port(), "127.0.0.1");
  ASSERT_TRUE(send_all(early, post(kRead)));
  EXPECT_NE(read_until(early, "later.").find("HTTP/1.1 429"), std::string::npos);
  ::close(early);
  std::this_thread::sleep_for(1200ms);
  // The first caller is used again: it is idle no longer, and another gives way.
  ASSERT_TRUE(answered(fds[0]));
  const int late = dial_from(live.port(), "127.0.0.1");
  EXPECT_TRUE(answered(late));
  EXPECT_TRUE(closed_by_server(fds[1], 2s)) << "the caller idle longest gave way";
  EXPECT_TRUE(answered(fds[0]));
  ::close(late);
  for (int fd : fds) ::close(fd);
}

// A keep-alive caller whose next body is still arriving is in the middle of a request, not idle,
// however slow its client: a newcomer of its own source takes the place of a caller idle between
// requests, and with none is refused; the slow body, once whole, is answered.
TEST(FairSlots, ACallerWhoseBodyIsStillArrivingKeepsItsPlaceFromItsOwnSource) {
  ServerLimits limits;
  limits.max_connections = 2;
  limits.pressure_connections = 2;
  limits.pressure_idle_timeout = std::chrono::minutes(5);
  LiveServer live(limits, echo_registry());
  const int slow = dial_from(live.port(), "127.0.0.1");
  ASSERT_TRUE(answered(slow));
  // Its second request: the head and the first byte of a body of 100.
  const std::string body = kRead + std::string(100 - kRead.size(), ' ');
  ASSERT_TRUE(send_all(slow, "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "Content-Length: 100\r\n\r\n" + body.substr(0, 1)));
  const int idle = dial_from(live.port(), "127.0.0.1");
  ASSERT_TRUE(answered(idle));
  std::this_thread::sleep_for(1200ms);
  // Both have waited on their clients over a second: the one between requests gives way.
  const int first = dial_from(live.port(), "127.0.0.1");
  EXPECT_TRUE(answered(first));
  EXPECT_TRUE(closed_by_server(idle, 2s)) << "the caller idle between requests gave way";
  // One more byte of the body: it is still arriving, and its clock starts again.
  ASSERT_TRUE(send_all(slow, body.substr(1, 1)));
  std::this_thread::sleep_for(50ms);
  // The next newcomer finds only the slow body and a caller idle under a second: refused.
  const int second = dial_from(live.port(), "127.0.0.1");
  ASSERT_TRUE(send_all(second, post(kRead)));
  EXPECT_NE(read_until(second, "later.").find("HTTP/1.1 429"), std::string::npos);
  ::close(second);
  ASSERT_TRUE(send_all(slow, body.substr(2)));
  EXPECT_NE(read_until(slow, R"("result":"r")").find(R"({"jsonrpc":"2.0","id":7,"result":"r"})"), std::string::npos)
      << "the slow body's connection was given to a newcomer";
  for (int fd : {slow, idle, first}) ::close(fd);
}

// Under pressure a connection whose client has been silent past the idle limit is cut; one
// whose whole request waits on the server's request budget is not, however long it waits.
TEST(FairSlots, ABodyWaitingOnTheServersBudgetIsNotCutAsSilence) {
  ServerLimits limits;
  limits.max_connections = 8;
  limits.pressure_connections = 2;
  limits.pressure_idle_timeout = 300ms;
  limits.in_flight_small_bytes = 1000;
  LiveServer live(limits, echo_registry());
  // The holder takes nearly all of the budget with a head and holds back its body.
  const int holder = dial_from(live.port(), "127.0.0.2");
  ASSERT_TRUE(send_all(holder, "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                               "Content-Length: 990\r\n\r\n["));
  std::this_thread::sleep_for(100ms);
  const int queued = dial_from(live.port(), "127.0.0.3");
  ASSERT_TRUE(send_all(queued, post(kRead)));
  std::this_thread::sleep_for(600ms);
  // A newcomer brings the pressure cut: the silent holder goes, and its budget with it, so the
  // queued request is answered.
  const int newcomer = dial_from(live.port(), "127.0.0.4");
  EXPECT_TRUE(answered(newcomer));
  EXPECT_TRUE(closed_by_server(holder, 2s));
  EXPECT_NE(read_until(queued, R"("result":"r")").find(R"({"jsonrpc":"2.0","id":7,"result":"r"})"), std::string::npos);
  for (int fd : {holder, queued, newcomer}) ::close(fd);
}

// The table of sources stays bounded however many sources come, and never forgets one that
// holds a slot: such a source's spent buckets stay spent.
TEST(FairSlots, TheSourceTableIsBoundedAndKeepsTheSourcesHoldingSlots) {
  ServerLimits limits;
  limits.source_open_burst = 4;
  limits.source_opens_per_second = 0.001;
  limits.source_claim_burst = 2;
  limits.source_claims_per_second = 0.001;
  SourceRates rates(4096);
  const auto t0 = Clock::now();
  const auto source = [](int i) { return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                                         std::to_string(i % 256); };
  const std::set<std::string> holders = {source(0), source(1), source(2)};
  const auto holds = [&](const std::string& ip) { return holders.contains(ip); };
  for (const auto& h : holders) {
    auto& b = rates.at(h, t0, limits, holds);
    b.opens = 0;
    b.claims = 0;
  }
  std::size_t most = 0;
  for (int i = 3; i < 20000; ++i) {
    // Every other source has opened one connection and given it up.
    rates.at(source(i), t0 + std::chrono::milliseconds(i), limits, holds).opens -= 1;
    most = std::max(most, rates.size());
  }
  EXPECT_LE(most, 4097u);
  for (const auto& h : holders) {
    const auto& b = rates.at(h, t0 + 20s, limits, holds);
    EXPECT_LT(b.opens, 1.0) << h;
    EXPECT_LT(b.claims, 1.0) << h;
  }
  // A source that was forgotten starts again with full buckets.
  EXPECT_EQ(rates.at(source(3), t0 + 20s, limits, holds).opens, 4.0);
}


// The lines clients cause draw from the node's log budget by their source's group: refused
// connections, refused requests and answers past the size limit, sent by the dozen, write no
// more than each source's share, and what was held back is summed up once its window is over.
TEST(LogBudgetRpc, LinesClientsCauseDrawFromTheNodesBudgetBySource) {
  std::ostringstream out;
  const auto previous = spdlog::default_logger();
  auto capture = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  capture->set_level(spdlog::level::info);
  spdlog::set_default_logger(capture);
  auto budget = std::make_shared<LogBudget>(LogBudgetSettings{.lines_per_source = 2, .lines_per_window = 100, .window = 4s});
  bool one_window = true;
  ServerLimits limits;
  limits.max_connections = 2;
  limits.source_claim_burst = 0;  // a full table refuses every newcomer
  limits.source_claims_per_second = 0;
  limits.max_response_bytes = 200;
  {
    LiveServer live(limits, echo_registry(), budget);
    const auto t0 = Clock::now();
    std::vector<int> held = {dial_from(live.port(), "127.0.0.5"), dial_from(live.port(), "127.0.0.5")};
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 20; ++i) {
      const int fd = dial_from(live.port(), "127.0.0.2");
      ASSERT_TRUE(send_all(fd, post(kRead)));
      EXPECT_NE(read_until(fd, "later.").find("HTTP/1.1 429"), std::string::npos) << i;
      ::close(fd);
    }
    for (int fd : held) ::close(fd);
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 20; ++i) {
      const int fd = dial_from(live.port(), "127.0.0.3");
      ASSERT_TRUE(send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      read_until(fd, "\r\n\r\n");
      ::close(fd);
      std::this_thread::sleep_for(5ms);
    }
    // Answers past the size limit, on one connection.
    const int big = dial_from(live.port(), "127.0.0.4");
    const std::string long_read =
        R"({"jsonrpc":"2.0","id":7,"method":"tesmir_getBalance","params":[")" + std::string(300, 'x') + R"("]})";
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(send_all(big, post(long_read)));
      EXPECT_NE(read_until(big, "Exceeded max limit of 200\"}}").find("-32008"), std::string::npos) << i;
    }
    ::close(big);
    // One window held them all, but on a machine so loaded that they took most of it.
    one_window = Clock::now() - t0 < 3s;
    // The window is over: its summary has come, and the next line brings no other.
    std::this_thread::sleep_until(t0 + 4200ms);
    const int last = dial_from(live.port(), "127.0.0.6");
    ASSERT_TRUE(send_all(last, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    read_until(last, "\r\n\r\n");
    ::close(last);
    std::this_thread::sleep_for(100ms);
  }
  spdlog::set_default_logger(previous);
  const std::string logged = out.str();
  const auto lines_with = [&](std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = logged.find(text); at != std::string::npos; at = logged.find(text, at + 1)) ++n;
    return n;
  };
  // Each source's share of each window it spanned.
  const auto share = [&](std::size_t n) { return one_window ? n == 2 : n >= 2 && n <= 4; };
  EXPECT_TRUE(share(lines_with("too many connections source=127.0.0.2 "))) << logged;
  EXPECT_TRUE(share(lines_with("source=127.0.0.3 status=405"))) << logged;
  EXPECT_TRUE(share(lines_with("Error serializing response"))) << logged;
  EXPECT_EQ(lines_with("source=127.0.0.6 status=405"), 1u) << logged;
  EXPECT_EQ(lines_with("log lines caused by outside input suppressed suppressed="), 1u) << logged;
}

// The summary of the lines held back comes on its own once their window has closed: no later
// line is needed to bring it, and one summary covers the window.
TEST(LogBudgetRpc, TheSummaryComesWithoutALaterLine) {
  std::ostringstream out;
  const auto previous = spdlog::default_logger();
  auto capture = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  capture->set_level(spdlog::level::info);
  spdlog::set_default_logger(capture);
  auto budget = std::make_shared<LogBudget>(LogBudgetSettings{.lines_per_source = 1, .lines_per_window = 100, .window = 1s});
  std::string logged;
  {
    LiveServer live(ServerLimits{}, echo_registry(), budget);
    const auto t0 = Clock::now();
    for (int i = 0; i < 6; ++i) {
      const int fd = dial_from(live.port(), "127.0.0.7");
      ASSERT_TRUE(send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      read_until(fd, "\r\n\r\n");
      ::close(fd);
    }
    const bool one_window = Clock::now() - t0 < 800ms;
    // Nothing more is sent; the summary is due one window after the first line held back.
    const std::string_view summary = "log lines caused by outside input suppressed suppressed=";
    const auto deadline = Clock::now() + 5s;
    while (out.str().find(summary) == std::string::npos && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    const auto came = Clock::now() - t0;
    std::this_thread::sleep_for(1500ms);
    logged = out.str();
    spdlog::set_default_logger(previous);
    ASSERT_NE(logged.find(summary), std::string::npos) << logged;
    EXPECT_LT(came, 4s) << logged;
    if (one_window) {
      EXPECT_NE(logged.find("suppressed=5 sources=1 top_source=127.0.0.7"), std::string::npos) << logged;
      EXPECT_EQ(logged.find(summary), logged.rfind(summary)) << logged;
    }
  }
  spdlog::set_default_logger(previous);
}

}  // namespace
}  // namespace tesmir::rpc

// Slots a fast client cannot keep from the others, and no work for clients that have gone: the
// connection its client has left idle longest gives way to a newcomer, whatever their sources, a
// body keeps its place only while it moves on at the least rate, a source past its rate of
// claims takes only free slots, a client that closed frees its slot before its body is read
// for calls, and a notification of a read does nothing once its client has gone. Real
// sockets on loopback sources; every wait is bounded.
#include <netinet/tcp.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

#include <array>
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
  const auto t0 = SteadyClock::now();
  const auto now = t0 + 10s;
  // Connections of sources "a" to "e". Waiting on its client for a request (its first, its next,
  // or a head whose body has not moved on) since `ms` before the newcomer comes.
  const auto idle_ms = [&](std::uint64_t id, int ms, const char* source) {
    return SlotView{id, source, true, now - std::chrono::milliseconds(ms)};
  };
  // In the middle of a request whose client last moved it on (or took a least progress of its
  // answer) `ms` before the newcomer comes.
  const auto mid_ms = [&](std::uint64_t id, int ms, const char* source) {
    return SlotView{id, source, true, now - std::chrono::milliseconds(ms), false, true};
  };
  // Not used yet: admitted `ms` before the newcomer comes, no request read since.
  const auto fresh_ms = [&](std::uint64_t id, int ms, const char* source) {
    return SlotView{id, source, true, now - std::chrono::milliseconds(ms), false, false, true};
  };
  // Not used yet and not seen yet: its session has not looked at what came with it.
  const auto unseen_ms = [&](std::uint64_t id, int ms, const char* source) {
    return SlotView{id, source, true, now - std::chrono::milliseconds(ms), false, false, true, true};
  };
  const auto working = [&](std::uint64_t id, const char* source) { return SlotView{id, source, false, t0}; };
  // Waiting for a budget other connections hold.
  const auto queued = [&](std::uint64_t id, const char* source) { return SlotView{id, source, false, t0, true}; };
  struct Case {
    const char* what;
    std::vector<SlotView> open;
    const char* newcomer;
    std::optional<std::uint64_t> victim;
  };
  const std::vector<Case> cases = {
      {"an empty table", {}, "a", std::nullopt},
      {"the connection idle longest goes, of a source holding fewer than another, not the newcomer's",
       {idle_ms(1, 3000, "a"), idle_ms(2, 8000, "b"), idle_ms(3, 5000, "a")}, "a", 2},
      {"however briefly it has been idle", {working(1, "a"), idle_ms(2, 1, "b"), mid_ms(3, 1900, "a")}, "c", 2},
      {"ties to the lower id", {idle_ms(4, 3000, "a"), idle_ms(2, 3000, "b"), idle_ms(3, 3000, "c")}, "d", 2},
      {"a connection not used yet is kept in its first second from a newcomer of a source holding more",
       {fresh_ms(1, 900, "a"), idle_ms(2, 300, "b"), working(3, "c"), working(4, "c")}, "c", 2},
      {"from one of a source holding fewer too, while another connection is idle",
       {fresh_ms(1, 900, "a"), idle_ms(2, 300, "b"), working(3, "c")}, "d", 2},
      {"and from one of a source holding as many: two sources do not trade places before either is used",
       {fresh_ms(1, 900, "a"), working(2, "b")}, "b", std::nullopt},
      {"from one of a source holding fewer, a source over its share gives up its slot first",
       {fresh_ms(1, 100, "a"), working(2, "b"), working(3, "b")}, "c", 3},
      {"with nothing else to give, one holding fewer takes the one admitted longest ago",
       {fresh_ms(1, 300, "a"), fresh_ms(2, 600, "b"), working(3, "c")}, "d", 2},
      {"before one waiting on a budget", {queued(1, "a"), fresh_ms(2, 300, "b")}, "c", 2},
      {"one of the source holding the most, not an older one of a client holding one",
       {fresh_ms(1, 900, "a"), fresh_ms(2, 300, "b"), fresh_ms(3, 200, "b")}, "c", 2},
      {"however many of its slots are at work", {fresh_ms(1, 900, "a"), working(2, "b"), fresh_ms(3, 100, "b")}, "c",
       3},
      {"a newcomer of a source holding a slot takes none not used yet of another's",
       {fresh_ms(1, 300, "a"), fresh_ms(2, 600, "b"), working(3, "c")}, "c", std::nullopt},
      {"but one holding a slot already does not trade places with one holding one more",
       {fresh_ms(1, 300, "a"), working(2, "a"), working(3, "b")}, "b", std::nullopt},
      {"past its first second it is idle for any newcomer",
       {fresh_ms(1, 1100, "a"), idle_ms(2, 300, "b"), working(3, "c"), working(4, "c")}, "c", 1},
      {"kept, it is no source's slot over its share", {fresh_ms(1, 500, "a"), working(2, "c"), working(3, "c")}, "c",
       std::nullopt},
      {"not seen yet, it is kept in its first second from a newcomer of any source, one holding none too",
       {unseen_ms(1, 900, "a"), unseen_ms(2, 800, "b"), working(3, "c")}, "d", std::nullopt},
      {"so a newcomer takes one seen, even one admitted since",
       {unseen_ms(1, 900, "a"), fresh_ms(2, 10, "b"), working(3, "c")}, "d", 2},
      {"past its first second it is idle for any newcomer, seen or not",
       {unseen_ms(1, 1100, "a"), idle_ms(2, 300, "b")}, "d", 1},
      {"not seen, it is still a slot of the source over its share",
       {unseen_ms(1, 100, "a"), unseen_ms(2, 200, "a"), working(3, "b")}, "c", 2},
      {"one of the newcomer's own source that has waited for its next request only a moment keeps its place",
       {idle_ms(1, 200, "a"), working(2, "b")}, "a", std::nullopt},
      {"nor does another source's idle a shorter while in its place",
       {idle_ms(1, 200, "a"), idle_ms(2, 20, "b")}, "a", std::nullopt},
      {"one of another source's idle longer goes however briefly it has waited",
       {idle_ms(1, 20, "a"), idle_ms(2, 200, "b")}, "a", 2},
      {"a connection stalled mid-request goes in its place",
       {idle_ms(1, 200, "a"), mid_ms(2, 2500, "b")}, "a", 2},
      {"and one of its own once it has waited a moment", {idle_ms(1, 300, "a"), working(2, "b")}, "a", 1},
      {"the newcomer's own, idle past a moment, goes as any other does",
       {idle_ms(1, 300, "a"), idle_ms(2, 200, "b")}, "a", 1},
      {"one of its own not used yet is no pool's between two requests: it goes as any other",
       {fresh_ms(1, 20, "a"), working(2, "b")}, "a", 1},
      {"connections at work or whose request is moving, one a source: refused",
       {working(1, "a"), mid_ms(2, 1999, "b"), mid_ms(3, 10, "c"), working(4, "d")}, "e", std::nullopt},
      {"a connection idle between requests goes before an older one stalled mid-request",
       {mid_ms(1, 9000, "a"), idle_ms(2, 100, "b")}, "c", 2},
      {"one of the newcomer's own idle only a moment does not: the one stalled goes",
       {mid_ms(1, 9000, "a"), idle_ms(2, 100, "b")}, "b", 1},
      {"of those stalled mid-request two seconds or more, the one stalled longest, whatever its source",
       {mid_ms(1, 3000, "a"), mid_ms(2, 9000, "b"), mid_ms(3, 2000, "a"), mid_ms(4, 1500, "a")}, "a", 2},
      {"a connection stalled mid-request goes before one waiting on a budget",
       {queued(1, "a"), mid_ms(2, 2500, "b")}, "c", 2},
      {"in use: the source holding the most, two more than the newcomer's, gives up its slowest-moving",
       {mid_ms(1, 500, "a"), mid_ms(2, 1500, "a"), mid_ms(3, 900, "a"), working(4, "b"), mid_ms(5, 1900, "b")}, "c",
       2},
      {"its youngest waiting on a budget when none of its connections is moving",
       {working(1, "a"), queued(2, "a"), queued(3, "a"), working(4, "a"), mid_ms(5, 100, "b")}, "c", 3},
      {"else its youngest at work", {working(1, "a"), working(2, "a"), working(3, "b")}, "c", 2},
      {"the source over its share goes before another's youngest waiting on a budget",
       {queued(4, "b"), mid_ms(2, 100, "a"), mid_ms(3, 200, "a")}, "c", 3},
      {"of two sources tied for the most, the slowest-moving of either",
       {mid_ms(1, 300, "a"), working(2, "a"), mid_ms(3, 800, "b"), working(4, "b"), working(5, "c")}, "d", 3},
      {"a gap of one is kept: two sources do not trade a slot back and forth",
       {working(1, "a"), working(2, "a"), working(3, "b")}, "b", std::nullopt},
      {"the newcomer's own source holding the most takes nothing from another",
       {mid_ms(1, 100, "a"), mid_ms(2, 900, "a"), working(3, "b")}, "a", std::nullopt},
      {"with no source over its share, the youngest waiting on a budget",
       {queued(1, "a"), queued(3, "b"), mid_ms(2, 100, "c"), working(4, "d")}, "e", 3},
      {"not one of a source holding fewer than the newcomer's: the source holding the most keeps no more",
       {queued(1, "a"), mid_ms(2, 100, "b"), mid_ms(3, 200, "b"), working(4, "b")}, "b", std::nullopt},
      {"nor of one holding as many", {queued(1, "a"), working(2, "b")}, "b", std::nullopt},
      {"of those it may take, the youngest, the newcomer's own among them",
       {queued(1, "a"), queued(2, "b"), queued(5, "c"), queued(3, "b"), working(4, "b"), queued(6, "c")}, "b", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_slot_to_free(c.open, now, c.newcomer), c.victim) << c.what;

  // Waiting on a budget is not silence: no idle cut takes it. The cut counts a request in the
  // middle from its last move on.
  const std::vector<SlotView> open = {idle_ms(1, 6000, "a"), idle_ms(2, 4000, "b"), working(3, "a"),
                                      mid_ms(4, 5000, "c"), queued(5, "a")};
  EXPECT_EQ(slots_waiting_past(open, now, 5s), (std::vector<std::uint64_t>{1, 4}));
  EXPECT_EQ(slots_waiting_past(open, now - 2s, 5s), std::vector<std::uint64_t>{});
}

// The rates of opens and claims count sources by address group: the addresses of one IPv6 /48
// or IPv4 /24 are one source, loopback and private addresses each their own, a mapped IPv4
// address the address it carries. A host dialling from many addresses of its block draws from
// one source's rates.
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
}

// The table itself counts a newcomer by its address group, whatever address it dials from: public
// IPv4 addresses of one /24, and IPv6 addresses of one /48, draw from one source's rates of opens
// and of claims on others' slots, while a neighbouring block is a source of its own. (Live
// tests dial from loopback, where every address is a group of its own.)
TEST(FairSlots, TheTableCountsANewcomerByItsAddressGroup) {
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
    EXPECT_TRUE(table.admit(b.inside[0], rates).slot);
    EXPECT_TRUE(table.admit(b.inside[1], rates).slot);
    const auto third = table.admit(b.inside[2], rates);
    EXPECT_FALSE(third.slot) << "a third address of the block opened as a source of its own";
    EXPECT_STREQ(third.refused, "past its rate of opens");
    EXPECT_TRUE(table.admit(b.neighbour, rates).slot);

    // A full table of four: two connections of the neighbour's, idle since they were admitted, and
    // two of the block's at work; one claim on another source's slot for each source. A newcomer
    // from a third address of the block takes the slot of the one idle longest and spends the
    // block's claim, so a newcomer from yet another of its addresses takes no other source's slot
    // (and none of the block's own is idle: it is refused), while the neighbour's newcomer, with a
    // claim of its own, takes one of the block's, which holds three to its one. Counted by address,
    // each address would have had a claim of its own.
    ServerLimits full;
    full.max_connections = 4;
    full.pressure_connections = 4;
    full.source_claim_burst = 1;
    full.source_claims_per_second = 0.001;
    SlotTable slots;
    std::vector<SlotRef> open;
    for (const char* ip : {b.neighbour, b.neighbour, b.inside[0], b.inside[1]}) {
      open.push_back(slots.admit(ip, full).slot);
      ASSERT_TRUE(open.back());
      ASSERT_TRUE(slots.attach(open.back(), [] {}));
      open.back()->fresh = false;  // each used once, and idle again since its admission
      std::this_thread::sleep_for(2ms);  // distinct moments of admission
    }
    SlotTable::set_waiting(open[2], false);
    SlotTable::set_waiting(open[3], false);
    const auto newcomer = slots.admit(b.inside[2], full);
    ASSERT_TRUE(newcomer.slot) << newcomer.refused;
    EXPECT_EQ(newcomer.freed_source, slot_source(b.neighbour));
    EXPECT_FALSE(slots.attach(open[0], [] {})) << "the connection idle longest keeps its slot";
    SlotTable::set_waiting(newcomer.slot, false);
    const auto again = slots.admit(b.inside[1], full);
    EXPECT_FALSE(again.slot) << "another address of the block claimed a slot of its own";
    EXPECT_STREQ(again.refused, "past its rate of claims");
    SlotTable::set_waiting(open[1], false);
    const auto neighbour = slots.admit(b.neighbour, full);
    ASSERT_TRUE(neighbour.slot) << neighbour.refused;
    EXPECT_EQ(neighbour.freed_source, slot_source(b.inside[0]));
  }
}

// The table counts the slots each source holds as they are given, cut and given back: the share
// rule reads those counts, never a walk of the table. A source holding two of three slots at work
// gives one to a newcomer of a source holding none; the slot cut for it counts no more from the
// cut on, and its session giving it back (even twice) changes nothing, so with each source at one
// slot the next newcomer is refused; and a slot given back by its client leaves room that a
// newcomer takes without cutting anyone.
TEST(FairSlots, TheTableCountsEachSourcesSlotsAsTheyAreGivenCutAndGivenBack) {
  ServerLimits limits;
  limits.max_connections = 3;
  limits.pressure_connections = 3;
  limits.pressure_idle_timeout = std::chrono::minutes(5);
  SlotTable table;
  const auto at_work = [&](const char* ip) {
    SlotRef slot = table.admit(ip, limits).slot;
    if (!slot) return slot;
    EXPECT_TRUE(table.attach(slot, [] {}));
    slot->fresh = false;
    slot->unseen = false;
    SlotTable::set_waiting(slot, false);
    return slot;
  };
  const SlotRef a1 = at_work("127.0.0.1"), a2 = at_work("127.0.0.1"), b = at_work("127.0.0.2");
  ASSERT_TRUE(a1 && a2 && b);
  const auto c = table.admit("127.0.0.3", limits);
  ASSERT_TRUE(c.slot) << c.refused;
  EXPECT_EQ(c.freed_source, "127.0.0.1");
  EXPECT_FALSE(table.attach(a2, [] {})) << "the source holding two gave up its youngest";
  ASSERT_TRUE(table.attach(c.slot, [] {}));
  SlotTable::set_waiting(c.slot, false);
  // The cut slot counts no more at once, before its session has given it back.
  const auto d = table.admit("127.0.0.4", limits);
  EXPECT_FALSE(d.slot) << "a source holding one slot gave it up to " << d.freed_source;
  EXPECT_STREQ(d.refused, "no slot to give");
  table.remove(a2);  // its session ends
  table.remove(a2);  // and again, as a session whose client went meanwhile may
  EXPECT_FALSE(table.admit("127.0.0.4", limits).slot);
  table.remove(a1);
  const auto again = table.admit("127.0.0.4", limits);
  ASSERT_TRUE(again.slot) << again.refused;
  EXPECT_EQ(again.freed_source, "") << "a free slot was there to take";
  // The source that gave back its last slot holds none: its newcomer takes one of a source
  // holding two, if any; here every source holds one, so it too is refused.
  EXPECT_FALSE(table.admit("127.0.0.1", limits).slot);
}

bool answered(int fd) {
  if (fd < 0 || !send_all(fd, post(kRead))) return false;
  return read_until(fd, R"("result":"r")").find(R"({"jsonrpc":"2.0","id":7,"result":"r"})") != std::string::npos;
}

const std::string kHeldCall = R"({"jsonrpc":"2.0","id":8,"method":"tesmir_getVersion"})";

// A table full of silent sockets of one source, and newcomers of another with three claims on
// others' slots: each takes a silent one's slot and keeps it at work; its fourth, with no claim
// left and no connection of its own idle, is refused while a third source still takes a slot.
// Past its claims the source still takes the slot of one of its own connections once one is
// idle, and leaves the other source's alone.
TEST(FairSlots, ASourcePastItsRateOfClaimsTakesOnlyFreeSlotsAndItsOwn) {
  ServerLimits limits;
  limits.max_connections = 8;
  limits.pressure_connections = 8;
  limits.pressure_idle_timeout = std::chrono::minutes(5);
  limits.source_claim_burst = 3;
  limits.source_claims_per_second = 0.001;
  Gate held(true);
  LiveServer live(limits, gated_registry(held));
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(dial_from(live.port(), "127.0.0.2"));
    ASSERT_GE(silent.back(), 0);
    std::this_thread::sleep_for(2ms);  // the order of admission is the order of dialling
  }
  std::this_thread::sleep_for(200ms);
  // Three claims: each newcomer takes the slot of a silent socket of the other source.
  std::vector<int> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(dial_from(live.port(), "127.0.0.3"));
    ASSERT_TRUE(send_all(busy.back(), post(kHeldCall)));
    ASSERT_TRUE(held.reached(i + 1)) << i;
  }
  // Its fourth is refused; another source still claims a slot.
  const int refused = dial_from(live.port(), "127.0.0.3");
  ASSERT_TRUE(send_all(refused, post(kRead)));
  EXPECT_NE(read_until(refused, "later.").find("HTTP/1.1 429"), std::string::npos);
  ::close(refused);
  const int other = dial_from(live.port(), "127.0.0.4");
  EXPECT_TRUE(answered(other));
  // Its calls answered, its connections are idle: the next newcomer takes the place of one of
  // them, not of the silent sockets idle longer.
  held.release();
  for (int fd : busy) EXPECT_NE(read_until(fd, R"("result":"v")").find(R"("result":"v")"), std::string::npos);
  std::this_thread::sleep_for(kOwnIdleGiveWay + 100ms);
  const int own = dial_from(live.port(), "127.0.0.3");
  EXPECT_TRUE(answered(own));
  int gave_way = 0;
  for (int fd : busy) gave_way += closed_by_server(fd, 300ms);
  EXPECT_EQ(gave_way, 1) << "of the source's own idle connections";
  for (std::size_t i = 4; i < silent.size(); ++i) EXPECT_FALSE(closed_by_server(silent[i], 100ms)) << i;
  for (int fd : silent) ::close(fd);
  for (int fd : busy) ::close(fd);
  for (int fd : {other, own}) ::close(fd);
}

// A head whose body never follows has not begun a request: a table full of such connections, one
// per source so that no source holds more than another, still gives way to a newcomer at once.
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
// submission is still being made, and the submission is made; alone in its body or in a batch
// behind a read.
TEST(FairSlots, AClientThatClosedFreesItsSlotBeforeItsBodyIsRun) {
  const std::string submission = R"({"jsonrpc":"2.0","id":2,"method":"tesmir_sendTransaction","params":["aa"]})";
  for (const std::string& body :
       {submission, R"([{"jsonrpc":"2.0","id":1,"method":"tesmir_getBalance","params":["x"]},)" + submission + "]"}) {
    SCOPED_TRACE(body);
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
    ASSERT_TRUE(send_all(leaves, post(body)));
    ::close(leaves);
    ASSERT_TRUE(gate.reached(1)) << "the submission of the client that closed was not made";
    // The one slot is free while the submission is held at the gate.
    const int next = dial_from(live.port(), "127.0.0.3");
    EXPECT_TRUE(answered(next));
    ::close(next);
    gate.release();
  }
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
  Gate gate;
  LiveServer live(limits, gated_registry(gate));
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
// longest, once it has been idle a moment, and the others keep theirs; a caller used again is
// idle no longer.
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
    // the callers on a loaded machine.
    if (i > 0) std::this_thread::sleep_for(150ms);
    fds.push_back(dial_from(live.port(), "127.0.0.1"));
    ASSERT_TRUE(answered(fds.back())) << i;
  }
  std::this_thread::sleep_for(kOwnIdleGiveWay);
  const int early = dial_from(live.port(), "127.0.0.1");
  EXPECT_TRUE(answered(early));
  EXPECT_TRUE(closed_by_server(fds[0], 2s)) << "the caller idle longest gave way";
  // The next caller is used again: it is idle no longer, and the one after it gives way.
  ASSERT_TRUE(answered(fds[1]));
  std::this_thread::sleep_for(kOwnIdleGiveWay);
  const int late = dial_from(live.port(), "127.0.0.1");
  EXPECT_TRUE(answered(late));
  EXPECT_TRUE(closed_by_server(fds[2], 2s)) << "the caller idle longest gave way";
  EXPECT_TRUE(answered(fds[1]));
  EXPECT_TRUE(answered(early));
  ::close(late);
  ::close(early);
  for (int fd : fds) ::close(fd);
}

// A keep-alive caller whose next body keeps arriving is in the middle of a request, not idle,
// however long the body takes in all: its clock starts again at each least progress, so a
// newcomer of its own source takes the place of a caller idle between requests, even one idle
// for less time than the body has been arriving, and once the other slot is at work a newcomer
// is refused rather than given the body's place, 3.3 s after the body began; the slow body, once
// whole, is answered.
TEST(FairSlots, ACallerWhoseBodyIsStillArrivingKeepsItsPlaceFromItsOwnSource) {
  ServerLimits limits;
  limits.max_connections = 2;
  limits.pressure_connections = 2;
  limits.pressure_idle_timeout = std::chrono::minutes(5);
  Gate held(true);
  LiveServer live(limits, gated_registry(held));
  const std::size_t piece = limits.least_progress_bytes;
  const int slow = dial_from(live.port(), "127.0.0.1");
  ASSERT_TRUE(answered(slow));
  // Its second request: the head and the first of six pieces of its body, one every 800 ms.
  const std::string body = kRead + std::string(6 * piece - kRead.size(), ' ');
  ASSERT_TRUE(send_all(slow, "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, piece)));
  const auto t0 = SteadyClock::now();
  const int idle = dial_from(live.port(), "127.0.0.1");
  ASSERT_TRUE(answered(idle));
  int first = -1;
  for (std::size_t i = 1; i < 5; ++i) {
    std::this_thread::sleep_until(t0 + i * 800ms);
    ASSERT_TRUE(send_all(slow, body.substr(i * piece, piece)));
    if (i == 3) {
      // 2.5 s into the body: the caller idle between requests gives way, and the newcomer's call
      // is held at work.
      std::this_thread::sleep_for(100ms);
      first = dial_from(live.port(), "127.0.0.1");
      ASSERT_TRUE(send_all(first, post(kHeldCall)));
      EXPECT_TRUE(held.reached(1));
      EXPECT_TRUE(closed_by_server(idle, 2s)) << "the caller idle between requests gave way";
    }
  }
  // 3.3 s into the body, 0.1 s after its fifth piece: the body last moved on just now, the other
  // slot is at work, so the newcomer is refused.
  std::this_thread::sleep_until(t0 + 3300ms);
  const int second = dial_from(live.port(), "127.0.0.1");
  ASSERT_TRUE(send_all(second, post(kRead)));
  EXPECT_NE(read_until(second, "later.").find("HTTP/1.1 429"), std::string::npos)
      << "the slow body's connection was given to a newcomer";
  held.release();
  EXPECT_NE(read_until(first, R"("result":"v")").find(R"("result":"v")"), std::string::npos);
  EXPECT_TRUE(send_all(slow, body.substr(5 * piece)));
  EXPECT_NE(read_until(slow, R"("result":"r")").find(R"({"jsonrpc":"2.0","id":7,"result":"r"})"), std::string::npos)
      << "the slow body, once whole, was not answered";
  for (int fd : {slow, idle, first, second}) ::close(fd);
}

// A client's request whose body comes in steps, 800 ms apart, after its head, on a connection
// of its own (HTTP, or WebSocket after the upgrade) to a server of one slot; 3.3 s into the
// body, a newcomer of the same source comes. Whether the body keeps its place, and the newcomer
// is refused, or gives way.
struct SteppedBody {
  const char* what;
  bool websocket;
  std::array<std::size_t, 5> steps;  // the bytes sent at 0, 0.8, 1.6, 2.4 and 3.2 s
  bool kept;
};

// A masked text frame's head for `payload` bytes (the mask is zero, so the bytes go as they are).
std::string ws_frame_head(std::size_t payload) {
  std::string h = {static_cast<char>(0x81), static_cast<char>(0x80 | 127)};
  for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>(payload >> (8 * i) & 0xff));
  h.append(4, '\0');
  return h;
}

void run_stepped_body(const SteppedBody& c) {
  SCOPED_TRACE(c.what);
  ServerLimits limits;
  limits.max_connections = 1;
  limits.pressure_connections = 1;
  limits.pressure_idle_timeout = std::chrono::minutes(5);
  LiveServer live(limits, echo_registry());
  const std::size_t least = limits.least_progress_bytes;
  // Longer than all the steps: the body is still arriving when the newcomer comes.
  const std::string body = kRead + std::string(6 * least - kRead.size(), ' ');
  const int slow = dial_from(live.port(), "127.0.0.1");
  std::string head;
  if (c.websocket) {
    ASSERT_TRUE(send_all(slow, "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    ASSERT_NE(read_until(slow, "\r\n\r\n").find("HTTP/1.1 101"), std::string::npos);
    head = ws_frame_head(body.size());
  } else {
    head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n";
  }
  const auto t0 = SteadyClock::now();
  std::size_t sent = 0;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    std::this_thread::sleep_until(t0 + i * 800ms);
    ASSERT_TRUE(send_all(slow, (i == 0 ? head : std::string()) + body.substr(sent, c.steps[i])));
    sent += c.steps[i];
  }
  std::this_thread::sleep_until(t0 + 3300ms);
  const int newcomer = dial_from(live.port(), "127.0.0.1");
  ASSERT_TRUE(send_all(newcomer, post(kRead)));
  const std::string got = read_until(newcomer, c.kept ? "later." : R"("result":"r")");
  ::close(newcomer);
  if (c.kept) {
    EXPECT_NE(got.find("HTTP/1.1 429"), std::string::npos) << "the body gave its place to the newcomer";
    ASSERT_TRUE(send_all(slow, body.substr(sent)));
    EXPECT_NE(read_until(slow, R"("result":"r")").find(R"({"jsonrpc":"2.0","id":7,"result":"r"})"), std::string::npos)
        << "the body, once whole, was not answered";
  } else {
    EXPECT_NE(got.find(R"({"jsonrpc":"2.0","id":7,"result":"r"})"), std::string::npos) << "the newcomer was refused";
    EXPECT_TRUE(closed_by_server(slow, 2s)) << "the body kept its place";
  }
  ::close(slow);
}

// A body keeps its place while each 2 s brings the least progress, however long it takes in all;
// one that moved on once and then comes a byte at a time, or that never reached the least
// progress, gives way 2 s after its last least progress. Over HTTP and WebSocket alike; each case
// on a server of its own, all at once.
TEST(FairShare, ABodyKeepsItsPlaceWhileEachTwoSecondsBringTheLeastProgress) {
  const std::size_t least = ServerLimits{}.least_progress_bytes;
  std::vector<SteppedBody> cases;
  for (bool ws : {false, true}) {
    cases.push_back({"the least progress every 800 ms", ws, {least, least, least, least, least}, true});
    cases.push_back({"the least progress, then a byte at a time", ws, {least, 1, 1, 1, 1}, false});
    cases.push_back({"less than the least progress, then nothing", ws, {100, 0, 0, 0, 0}, false});
  }
  std::vector<std::thread> runs;
  for (const auto& c : cases) runs.emplace_back([&c] { run_stepped_body(c); });
  for (auto& t : runs) t.join();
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
  const auto t0 = SteadyClock::now();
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
    const auto t0 = SteadyClock::now();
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
    one_window = SteadyClock::now() - t0 < 3s;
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
// A sink whose text is read under the sink's own lock while the server's threads still write
// through it (the standard ostream sink's stream can only be read without it).
struct LockedCapture : spdlog::sinks::base_sink<std::mutex> {
  std::string text() {
    std::lock_guard l(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    text_.append(line.data(), line.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

TEST(LogBudgetRpc, TheSummaryComesWithoutALaterLine) {
  const auto previous = spdlog::default_logger();
  const auto sink = std::make_shared<LockedCapture>();
  auto capture = std::make_shared<spdlog::logger>("capture", sink);
  capture->set_level(spdlog::level::info);
  spdlog::set_default_logger(capture);
  auto budget = std::make_shared<LogBudget>(LogBudgetSettings{.lines_per_source = 1, .lines_per_window = 100, .window = 1s});
  std::string logged;
  {
    LiveServer live(ServerLimits{}, echo_registry(), budget);
    const auto t0 = SteadyClock::now();
    for (int i = 0; i < 6; ++i) {
      const int fd = dial_from(live.port(), "127.0.0.7");
      ASSERT_TRUE(send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      read_until(fd, "\r\n\r\n");
      ::close(fd);
    }
    const bool one_window = SteadyClock::now() - t0 < 800ms;
    // Nothing more is sent; the summary is due one window after the first line held back.
    const std::string_view summary = "log lines caused by outside input suppressed suppressed=";
    const auto deadline = SteadyClock::now() + 5s;
    while (sink->text().find(summary) == std::string::npos && SteadyClock::now() < deadline) std::this_thread::sleep_for(20ms);
    const auto came = SteadyClock::now() - t0;
    std::this_thread::sleep_for(1500ms);
    logged = sink->text();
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

// The gate in front of the network loop: what a session and an address group may ask, how the
// shares refill, which messages pass untouched, and that what it remembers stays bounded.
#include "p2p/request_gate.hpp"

#include <gtest/gtest.h>

#include <string>

#include "p2p/libp2p/keys.hpp"
#include "p2p/messages.hpp"

namespace tesmir::p2p {
namespace {

using namespace std::chrono_literals;

libp2p::PeerId session(std::uint8_t n) {
  std::vector<std::uint8_t> seed(32, n);
  return libp2p::PeerId::from_public_key(libp2p::IdentityKey::from_seed(seed)->public_key());
}

const Bytes kVertex = encode_message(RequestVertex{});
const Bytes kTips = encode_message(RequestTips{});
const Bytes kBackfill = encode_message(BackfillRequest{});

// How many of `n` copies of `data` sent at once by `who` of `group` pass.
int passed(RequestGate& gate, const libp2p::PeerId& who, std::string_view group, const Bytes& data, int n,
           RequestGate::TimePoint at) {
  int ok = 0;
  for (int i = 0; i < n; ++i) ok += gate.admit(who, group, data, at);
  return ok;
}

TEST(SharedBudgetGate, ASessionAndItsGroupAskNoMoreThanTheirSharesOfEachKind) {
  RequestGate gate;  // vertex 4 a second (burst 4), tips and back-fill one per 2 s (burst 2)
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const struct {
    const char* kind;
    const Bytes& data;
    int burst;
    std::chrono::milliseconds one_more;  // the time one more request takes to come back
  } kinds[] = {{"vertex", kVertex, 4, 250ms}, {"tips", kTips, 2, 2s}, {"backfill", kBackfill, 2, 2s}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    const std::string group = std::string("group-") + k.kind;
    EXPECT_EQ(passed(gate, session(1), group, k.data, 10, t0), k.burst);
    // Another session of the group has a share of its own, within the group's (twice one).
    EXPECT_EQ(passed(gate, session(2), group, k.data, 10, t0), k.burst);
    EXPECT_EQ(passed(gate, session(3), group, k.data, 10, t0), 0);
    // The shares refill at their rates.
    EXPECT_EQ(passed(gate, session(1), group, k.data, 3, t0 + k.one_more), 1);
    // A session of no known group answers for itself alone.
    EXPECT_EQ(passed(gate, session(4), "", k.data, 10, t0), k.burst);
  }
  // Each kind draws on its own share: the vertex requests spent none of the tips'.
  EXPECT_EQ(passed(gate, session(5), "g", kVertex, 4, t0), 4);
  EXPECT_EQ(passed(gate, session(5), "g", kTips, 4, t0), 2);
}

TEST(SharedBudgetGate, WhatIsNotARequestPassesAndTheDropsAreSummedOnce) {
  RequestGate gate;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  for (const Bytes& other : {encode_message(NewVertex{Bytes(40, 7)}), encode_message(SyncTips{{TxId{}}}),
                             encode_message(BackfillBatch{}), encode_message(PeerExchange{}), Bytes{1, 0, 0},
                             Bytes{9, 0, 0, 0}})
    EXPECT_EQ(passed(gate, session(1), "g", other, 50, t0), 50);
  EXPECT_FALSE(gate.take_summary());
  EXPECT_EQ(passed(gate, session(1), "g", kVertex, 10, t0), 4);
  EXPECT_EQ(passed(gate, session(2), "h", kVertex, 6, t0), 4);
  const auto s = gate.take_summary();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->dropped, 8u);
  EXPECT_EQ(s->groups, 2u);
  EXPECT_FALSE(gate.take_summary());
  EXPECT_EQ(gate.dropped_total(), 8u);
}

// Sessions and groups past the bound are forgotten, the least recently heard first: a session
// heard again keeps what it spent, a forgotten one comes back with a whole share.
TEST(SharedBudgetGate, TheSourcesRememberedAreBounded) {
  RequestGateSettings settings;
  settings.max_sources = 2;
  RequestGate gate(settings);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_EQ(passed(gate, session(1), "", kVertex, 4, t0), 4);
  EXPECT_EQ(passed(gate, session(2), "", kVertex, 4, t0), 4);
  EXPECT_EQ(passed(gate, session(1), "", kVertex, 1, t0), 0);  // heard again: the newest
  EXPECT_EQ(passed(gate, session(3), "", kVertex, 4, t0), 4);  // session 2 is forgotten
  EXPECT_EQ(passed(gate, session(1), "", kVertex, 1, t0), 0);
  EXPECT_EQ(passed(gate, session(2), "", kVertex, 4, t0), 4);
}

}  // namespace
}  // namespace tesmir::p2p

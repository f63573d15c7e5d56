// The gate in front of the network loop: what a session and an address group may ask, how the
// shares refill, which messages pass untouched, and that what it remembers stays bounded.
#include "p2p/request_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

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

// The node tells the gate `who`, on a connection of `group`, asked for an id it does not
// store, `times` times: three in a row bring a clean miss score past the mark.
void missed(RequestGate& gate, const libp2p::PeerId& who, std::string_view group, int times = 3) {
  for (int i = 0; i < times; ++i) gate.verdicts()->found(who.to_text(), std::string(group), false);
}

// What a session relays for other authors draws on a share apart from what it asks itself:
// the relayed share is one group's of each kind, whoever the authors claim to be, and a miss
// score on it thins that share alone. The session's own requests pass as if it relayed nothing.
TEST(HonestShareRelayGate, RequestsASessionRelaysDrawOnAShareApartFromItsOwn) {
  RequestGateSettings settings;
  settings.missed_per_second = 1;
  RequestGate gate(settings);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const auto relay = session(1);
  const auto relayed = [&](const Bytes& data, int n, RequestGate::TimePoint at, std::string_view group = "g") {
    int ok = 0;
    for (int i = 0; i < n; ++i) ok += gate.admit(relay, group, data, at, true);
    return ok;
  };
  for (const auto& [kind, data, burst] :
       {std::tuple{"vertex", kVertex, 4}, std::tuple{"tips", kTips, 2}, std::tuple{"backfill", kBackfill, 2}}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(relayed(data, 10, t0), burst);  // the group's relayed share, at one session's size
    EXPECT_EQ(passed(gate, relay, "g", data, 10, t0), burst);  // its own, untouched
  }
  // Every verdict on what it relayed misses: the relayed share thins to the missed rate (one a
  // second here), its own keeps the whole one.
  for (int i = 0; i < 3; ++i) gate.verdicts()->found(relay.to_text(), "g", false, true);
  const auto t1 = t0 + 10s;
  EXPECT_EQ(relayed(kVertex, 10, t1), 4);  // the verdicts are read now; the burst stays
  EXPECT_EQ(passed(gate, relay, "g", kVertex, 10, t1), 4);
  EXPECT_EQ(gate.missing(), 1u);
  EXPECT_EQ(relayed(kVertex, 10, t1 + 1s), 1);
  EXPECT_EQ(passed(gate, relay, "g", kVertex, 10, t1 + 1s), 4);
  // Another session of the same group relays from the same relayed share.
  EXPECT_FALSE(gate.admit(session(2), "g", kVertex, t1 + 1s, true));
  // A session of no known group relays from a share of its own.
  EXPECT_TRUE(gate.admit(session(3), "", kVertex, t1 + 1s, true));
}

// A peer identity of its own for each `n`, past the 256 `session` makes.
libp2p::PeerId fresh_identity(std::uint32_t n) {
  std::vector<std::uint8_t> seed(32, 0xA5);
  for (int i = 0; i < 4; ++i) seed[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return libp2p::PeerId::from_public_key(libp2p::IdentityKey::from_seed(seed)->public_key());
}

// A crowd that takes a fresh identity for every request, more of them than the gate remembers
// sessions, is still its group to the verdicts: each miss comes back after the identity that
// asked was forgotten, and the group (or, relayed, its relayed share) is thinned all the same.
TEST(HonestShareGroupGate, MissesComeBackToTheGroupAfterItsIdentitiesChurned) {
  for (const bool relayed : {false, true}) {
    SCOPED_TRACE(relayed ? "relayed" : "its own");
    RequestGateSettings settings;
    settings.missed_per_second = 1;
    RequestGate gate(settings);
    const std::uint32_t identities = static_cast<std::uint32_t>(settings.max_sources) + 80;
    auto t = std::chrono::steady_clock::time_point{} + 1h;
    for (std::uint32_t i = 0; i < identities; ++i, t += 250ms) {
      (void)gate.admit(fresh_identity(i), "crowd", kVertex, t, relayed);
      // What the node found for the identity asking a whole table of identities before comes
      // back now: that identity is no longer remembered.
      if (i >= settings.max_sources)
        gate.verdicts()->found(fresh_identity(i - static_cast<std::uint32_t>(settings.max_sources)).to_text(), "crowd",
                               false, relayed);
    }
    // A newcomer of the group: its burst at once, then the missed rate (one a second) where the
    // group's whole share would have let two more through in half a second.
    const auto probe = fresh_identity(1u << 30);
    const auto t1 = t + 20s;
    int ok = 0;
    for (int i = 0; i < 10; ++i) ok += gate.admit(probe, "crowd", kVertex, t1, relayed);
    EXPECT_EQ(ok, 4);
    EXPECT_EQ(gate.missing(), 1u);
    ok = 0;
    for (int i = 0; i < 10; ++i) ok += gate.admit(probe, "crowd", kVertex, t1 + 500ms, relayed);
    EXPECT_EQ(ok, 0);
  }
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

// A group whose last request asked for an id the node does not store asks, a session's burst
// at most at once, at its part of the missing groups' rate (the rate split among them, never below the floor nor
// above a whole share); a group that asks for stored ids keeps its whole share beside them.
TEST(SharedBudgetGate, GroupsThatAskForWhatIsNotStoredShareTheMissingRate) {
  const struct {
    std::size_t missing;
    double per_second;  // the rate each of them is let through at
  } rows[] = {{1, 2.0}, {2, 1.0}, {4, 0.5}, {20, 0.25}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.missing);
    RequestGateSettings settings;
    settings.missed_per_second = 2;
    settings.missed_floor = 0.25;
    RequestGate gate(settings);
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    for (std::size_t g = 0; g < row.missing; ++g) {
      const std::string group = "miss-" + std::to_string(g);
      EXPECT_EQ(passed(gate, session(static_cast<std::uint8_t>(10 + g)), group, kVertex, 1, t0), 1);
      missed(gate, session(static_cast<std::uint8_t>(10 + g)), group);
    }
    // The verdicts are taken as the next request is read.
    const auto t1 = t0 + 5s;
    EXPECT_EQ(passed(gate, session(1), "stored", kVertex, 10, t1), 4);
    EXPECT_EQ(gate.missing(), row.missing);
    const auto one = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / row.per_second));
    for (std::size_t g = 0; g < row.missing; ++g) {
      const std::string group = "miss-" + std::to_string(g);
      const auto who = session(static_cast<std::uint8_t>(10 + g));
      EXPECT_EQ(passed(gate, who, group, kVertex, 10, t1), 4);  // a session's burst, not the group's
      EXPECT_EQ(passed(gate, who, group, kVertex, 10, t1 + one / 2), 0);
      EXPECT_EQ(passed(gate, who, group, kVertex, 10, t1 + one + 1ms), 1);
      // Another session of the group draws on the same shrunken share.
      EXPECT_EQ(passed(gate, session(static_cast<std::uint8_t>(100 + g)), group, kVertex, 10, t1 + one + 1ms), 0);
    }
    EXPECT_EQ(passed(gate, session(1), "stored", kVertex, 10, t1 + 1s), 4);
  }
  // A lone missing group is never let through faster than a whole share.
  RequestGateSettings wide;
  wide.missed_per_second = 100;
  RequestGate gate(wide);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_EQ(passed(gate, session(1), "g", kVertex, 1, t0), 1);
  missed(gate, session(1), "g");
  EXPECT_EQ(passed(gate, session(1), "g", kVertex, 10, t0 + 5s), 4);
  EXPECT_EQ(passed(gate, session(1), "g", kVertex, 10, t0 + 5s + 200ms), 0);
  EXPECT_EQ(passed(gate, session(1), "g", kVertex, 10, t0 + 5s + 251ms), 1);
}

// A stored id found for a missing group gives it its whole share back; a session of no known
// group answers for its own misses; the other kinds keep their shares; a verdict for a session
// or a group the gate has forgotten changes nothing, and a missing group forgotten is no longer
// counted.
TEST(SharedBudgetGate, WhatTheNodeFoundMovesTheShareOfTheAskerAlone) {
  RequestGateSettings settings;
  settings.missed_per_second = 0.5;
  settings.missed_floor = 0.5;
  settings.max_sources = 3;
  RequestGate gate(settings);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const auto t1 = t0 + 5s;
  EXPECT_EQ(passed(gate, session(1), "g", kVertex, 1, t0), 1);
  EXPECT_EQ(passed(gate, session(2), "", kVertex, 1, t0), 1);
  missed(gate, session(1), "g");
  missed(gate, session(2), "");
  gate.verdicts()->found(session(9).to_text(), "", false);  // never heard: nothing to mark
  gate.verdicts()->found("not a peer id", "", false);
  gate.verdicts()->found(session(9).to_text(), "never heard", false);
  EXPECT_EQ(passed(gate, session(1), "g", kVertex, 10, t1), 4);
  EXPECT_EQ(gate.missing(), 2u);
  EXPECT_EQ(passed(gate, session(2), "", kVertex, 10, t1), 4);
  EXPECT_EQ(passed(gate, session(1), "g", kTips, 10, t1), 2);
  // Session 1 then asks for a stored id: its group has its whole share again.
  gate.verdicts()->found(session(1).to_text(), "g", true);
  EXPECT_EQ(passed(gate, session(3), "g", kVertex, 10, t1 + 1s), 4);
  EXPECT_EQ(gate.missing(), 1u);
  EXPECT_EQ(passed(gate, session(2), "", kVertex, 10, t1 + 1s), 0);
  // Sessions 4, 5 and 6 push session 2 out of the three remembered: its miss goes with it.
  for (std::uint8_t n = 4; n <= 6; ++n) EXPECT_EQ(passed(gate, session(n), "", kVertex, 1, t1 + 2s), 1);
  EXPECT_EQ(gate.missing(), 0u);
  EXPECT_EQ(passed(gate, session(2), "", kVertex, 10, t1 + 2s), 4);
  // A session that missed while of no known group, then heard on one, draws on its group's.
  missed(gate, session(2), "");
  EXPECT_EQ(passed(gate, session(2), "", kVertex, 10, t1 + 4s), 1);
  EXPECT_EQ(gate.missing(), 1u);
  EXPECT_EQ(passed(gate, session(2), "h", kVertex, 10, t1 + 5s), 4);
  EXPECT_EQ(gate.missing(), 0u);
}

// What thins a group is what it mostly asks for, not its last request: a stored id slipped in
// every few misses keeps it at the missed rate, and a peer that mostly finds what it asks for
// keeps its whole share through the odd miss. `pattern` is what the node found, request after
// request ('m' not stored, 'h' stored), over and over.
TEST(SharedBudgetGate, AGroupIsThinnedByWhatItMostlyAsksFor) {
  const struct {
    const char* pattern;
    bool thinned;
  } rows[] = {{"mmmh", true}, {"hhhm", false}, {"m", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pattern);
    RequestGateSettings settings;
    settings.missed_per_second = 1;
    RequestGate gate(settings);
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    const std::string pattern = row.pattern;
    auto t = t0;
    for (std::size_t i = 0; i < 40; ++i, t += 500ms) {
      SCOPED_TRACE(i);
      gate.admit(session(1), "g", kVertex, t);
      gate.verdicts()->found(session(1).to_text(), "g", pattern[i % pattern.size()] == 'h');
      passed(gate, session(2), "probe", kVertex, 1, t);  // takes the verdict
      if (i >= 8) {
        EXPECT_EQ(gate.missing(), row.thinned ? 1u : 0u);
      }
    }
    // Thinned, the group asks at the missed rate (1 a second for it alone); else at its whole share.
    EXPECT_EQ(passed(gate, session(1), "g", kVertex, 10, t + 5s), 4);
    EXPECT_EQ(passed(gate, session(1), "g", kVertex, 10, t + 5s + 500ms), row.thinned ? 0 : 2);
  }
}

// Only the missed groups that still ask split the missed rate: those that asked for no vertex in
// the last 10 s leave the count (so one-shot groups do not hold every other at the floor), and
// one that comes back is counted again, as missed as it was.
TEST(SharedBudgetGate, AGroupGoneQuietLeavesTheMissedCount) {
  RequestGateSettings settings;
  settings.missed_per_second = 4;
  RequestGate gate(settings);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const auto quiet = [](std::uint8_t n) { return session(static_cast<std::uint8_t>(10 + n)); };
  for (std::uint8_t n = 0; n < 3; ++n) {
    EXPECT_EQ(passed(gate, quiet(n), "quiet-" + std::to_string(n), kVertex, 1, t0), 1);
    missed(gate, quiet(n), "quiet-" + std::to_string(n));
  }
  EXPECT_EQ(passed(gate, session(1), "busy", kVertex, 1, t0), 1);
  missed(gate, session(1), "busy");
  // The busy group goes on asking for what is not stored, once a second; the others are silent.
  for (int s = 1; s <= 12; ++s) {
    SCOPED_TRACE(s);
    passed(gate, session(1), "busy", kVertex, 1, t0 + std::chrono::seconds(s));
    gate.verdicts()->found(session(1).to_text(), "busy", false);
    if (s <= 10) {
      EXPECT_EQ(gate.missing(), 4u);
    }
  }
  EXPECT_EQ(gate.missing(), 1u);
  // Alone among the missed, it has the whole missed rate (4 a second), not a quarter of it.
  EXPECT_EQ(passed(gate, session(1), "busy", kVertex, 10, t0 + 20s), 4);
  EXPECT_EQ(passed(gate, session(1), "busy", kVertex, 10, t0 + 20s + 500ms), 2);
  EXPECT_EQ(gate.missing(), 1u);
  // A quiet group asks again: it is thinned from its first request and shares the rate again.
  EXPECT_EQ(passed(gate, quiet(0), "quiet-0", kVertex, 10, t0 + 21s), 4);
  EXPECT_EQ(gate.missing(), 2u);
  EXPECT_EQ(passed(gate, quiet(0), "quiet-0", kVertex, 10, t0 + 21s + 500ms), 1);
}

// A group counted as missed (a peer a little behind: an id the node does not have yet, then a
// stored one, which puts its score past the line) is still let through for a stored id when the
// missed rate has no room, however many other groups miss: the gate looks the id up by key, at
// the pace of the group's answered reads (each verdict that found the vertex earns one, each
// stored id let through spends one, and so does a lookup that finds nothing). A group that never
// found anything costs no lookup; without a lookup, or when it fails, nothing more goes through.
TEST(StallFreeGate, AMissedGroupsStoredReadsPassAtThePaceOfItsAnsweredReads) {
  enum class Lookup : std::uint8_t { Stored, None, Failing };
  const struct {
    const char* name;
    Lookup lookup;
    std::string group;
    int hits;           // its verdicts that found the vertex, before its misses
    int unknown_first;  // ids it asks for that are not stored, once the missed rate has no room
    int passed;         // of 10 stored ids then
    int lookups;        // made meanwhile
  } rows[] = {{"looked up", Lookup::Stored, "behind", 2, 0, 2, 2},
              {"looked up, no known group", Lookup::Stored, "", 2, 0, 2, 2},
              {"a lookup that finds nothing spends one", Lookup::Stored, "behind", 2, 1, 1, 2},
              {"never found anything", Lookup::Stored, "behind", 0, 3, 0, 0},
              {"no lookup", Lookup::None, "behind", 2, 0, 0, 0},
              {"lookup fails", Lookup::Failing, "behind", 2, 0, 0, 0}};
  RequestVertex stored_ask;
  stored_ask.tx_id.bytes.fill(1);
  RequestVertex unknown_ask;
  unknown_ask.tx_id.bytes.fill(2);
  const Bytes stored = encode_message(stored_ask), unknown = encode_message(unknown_ask);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int lookups = 0;
    RequestGateSettings settings;
    settings.missed_per_second = 2;
    settings.missed_floor = 0.25;
    if (row.lookup == Lookup::Stored) {
      settings.stored = [&lookups](const TxId& id) -> std::optional<bool> {
        ++lookups;
        return id.bytes[0] == 1;
      };
    }
    if (row.lookup == Lookup::Failing) settings.stored = [](const TxId&) -> std::optional<bool> { return std::nullopt; };
    RequestGate gate(settings);
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    // Twenty other groups miss: the missed rate is at its floor for each.
    for (std::uint8_t g = 0; g < 20; ++g) {
      const std::string group = "crowd-" + std::to_string(g);
      EXPECT_EQ(passed(gate, session(static_cast<std::uint8_t>(10 + g)), group, unknown, 1, t0), 1);
      missed(gate, session(static_cast<std::uint8_t>(10 + g)), group);
    }
    EXPECT_EQ(passed(gate, session(1), row.group, stored, 1, t0), 1);
    for (int h = 0; h < row.hits; ++h) gate.verdicts()->found(session(1).to_text(), row.group, true);
    missed(gate, session(1), row.group, 4);
    const auto t1 = t0 + 5s;
    EXPECT_EQ(passed(gate, session(1), row.group, unknown, 4, t1), 4);  // the missed rate's burst
    EXPECT_EQ(gate.missing(), 21u);
    EXPECT_EQ(lookups, 0);
    // A second later the missed rate has no room, the session's own share has.
    const auto t2 = t1 + 1s;
    EXPECT_EQ(passed(gate, session(1), row.group, unknown, row.unknown_first, t2), 0);
    EXPECT_EQ(passed(gate, session(1), row.group, stored, 10, t2), row.passed);
    EXPECT_EQ(lookups, row.lookups);
  }
}

// What a missed group's stored reads earn back (each found vertex a verdict; a miss beside each
// keeps the group counted as missed) never lets them
// past the ordinary vertex share of its own: whether they come by many sessions of one group, by
// a session of no known group, or relayed, at most a share's burst and a second's refill pass in
// a second, however many found verdicts come back meanwhile.
TEST(StallFreeGate, AMissedGroupsStoredReadsKeepToTheOrdinaryShareOnEveryPath) {
  enum class Path : std::uint8_t { ManySessionsOfAGroup, NoKnownGroup, Relayed };
  RequestVertex stored_ask;
  stored_ask.tx_id.bytes.fill(1);
  RequestVertex unknown_ask;
  unknown_ask.tx_id.bytes.fill(2);
  const Bytes stored = encode_message(stored_ask), unknown = encode_message(unknown_ask);
  for (const Path path : {Path::ManySessionsOfAGroup, Path::NoKnownGroup, Path::Relayed}) {
    SCOPED_TRACE(static_cast<int>(path));
    RequestGateSettings settings;
    settings.missed_per_second = 2;
    settings.missed_floor = 0.25;
    settings.stored = [](const TxId& id) -> std::optional<bool> { return id.bytes[0] == 1; };
    RequestGate gate(settings);
    const bool relayed = path == Path::Relayed;
    const std::string group = path == Path::NoKnownGroup ? "" : "behind";
    const std::size_t sessions = path == Path::ManySessionsOfAGroup ? 4 : 1;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    const auto verdict = [&](std::uint8_t s, bool found) {
      gate.verdicts()->found(session(s).to_text(), group, found, relayed);
    };
    for (std::uint8_t g = 0; g < 20; ++g) {
      const std::string crowd = "crowd-" + std::to_string(g);
      EXPECT_TRUE(gate.admit(session(static_cast<std::uint8_t>(10 + g)), crowd, unknown, t0));
      missed(gate, session(static_cast<std::uint8_t>(10 + g)), crowd);
    }
    for (std::uint8_t s = 1; s <= sessions; ++s) gate.admit(session(s), group, stored, t0, relayed);
    for (int h = 0; h < 4; ++h) verdict(1, true);
    for (int m = 0; m < 4; ++m) verdict(1, false);
    // The missed rate's room is spent on ids the node does not have.
    const auto t1 = t0 + 5s;
    while (gate.admit(session(1), group, unknown, t1, relayed)) verdict(1, false);
    int passed_in_a_second = 0;
    for (int step = 0; step < 10; ++step) {
      const auto at = t1 + std::chrono::milliseconds(100 * step);
      for (std::uint8_t s = 1; s <= sessions; ++s)
        for (int i = 0; i < 4; ++i)
          if (gate.admit(session(s), group, stored, at, relayed)) {
            // Found, and a miss beside it: one in two keeps the group counted as missed.
            ++passed_in_a_second;
            verdict(s, true);
            verdict(s, false);
          }
    }
    const RequestShare share = settings.vertex;
    EXPECT_GT(passed_in_a_second, 0);
    // The burst, 0.9 s of refill, and what the missed rate refilled meanwhile.
    EXPECT_LE(passed_in_a_second, static_cast<int>(share.burst + share.per_second * 0.9 + 1.0));
  }
}

}  // namespace
}  // namespace tesmir::p2p

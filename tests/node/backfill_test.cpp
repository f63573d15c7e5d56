// Answering a peer that has fallen behind: which vertices, in what order, in what batches.
#include "node/backfill.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "dag/vertex.hpp"
#include "state/db.hpp"
#include "state/db_test_util.hpp"
#include "state/db_trees.hpp"
#include "support/proc_status.hpp"
#include "support/sanitizer.hpp"

namespace tesmir::node {
namespace {

TxId id_of(std::uint32_t n) {
  TxId t;
  t.bytes.fill(0);
  t.bytes[0] = static_cast<std::uint8_t>(n >> 24);
  t.bytes[1] = static_cast<std::uint8_t>(n >> 16);
  t.bytes[2] = static_cast<std::uint8_t>(n >> 8);
  t.bytes[3] = static_cast<std::uint8_t>(n);
  return t;
}

TEST(BackfillOrder, ParentsFirstShallowestFirstThenById) {
  // 3 and 1 at depth 0 (1 has the lower id), 2 is a child of both, 4 names itself and 2 twice.
  const std::vector<BackfillItem> items = {
      {id_of(3), {}, 0},
      {id_of(2), {id_of(3), id_of(1), id_of(99)}, 1},
      {id_of(1), {}, 0},
      {id_of(4), {id_of(4), id_of(2), id_of(2)}, 2},
  };
  EXPECT_EQ(backfill_collect_batch(items, 100), (std::vector<std::size_t>{2, 0, 1, 3}));
  EXPECT_EQ(backfill_collect_batch(items, 2), (std::vector<std::size_t>{2, 0}));
  // A parent cycle never comes out.
  const std::vector<BackfillItem> cycle = {{id_of(1), {id_of(2)}, 0}, {id_of(2), {id_of(1)}, 0}, {id_of(3), {}, 5}};
  EXPECT_EQ(backfill_collect_batch(cycle, 100), (std::vector<std::size_t>{2}));
}

class BackfillStore : public ::testing::Test {
 protected:
  // A chain of `n` vertices, each the child of the one before.
  void chain(std::uint32_t n) {
    for (std::uint32_t i = 1; i <= n; ++i) {
      Transaction tx;
      tx.tx_id = id_of(i);
      if (i > 1) tx.parents = {id_of(i - 1)};
      tx.timestamp = 1789040036 + i;
      ASSERT_TRUE(db->put_vertex(dag::applied_vertex(std::move(tx), i - 1, 1789040036 + i, Bytes32{}, std::nullopt)));
    }
    if (n > 0) {
      ASSERT_TRUE(db->add_dag_tip(id_of(n)));
    }
  }
  state::dbtest::TempDir tmp;
  std::shared_ptr<state::StateDb> db = state::dbtest::open_ok(tmp.path);
};

TEST_F(BackfillStore, BatchesCarryWhatRemains) {
  chain(20);
  const auto a = plan_backfill(*db, std::vector<TxId>{}).value();
  EXPECT_EQ(a.total, 20u);
  EXPECT_EQ(a.window, 20u);
  ASSERT_EQ(a.batches.size(), 3u);
  EXPECT_EQ(a.batches[0].vertices.size(), 8u);
  EXPECT_EQ(a.batches[2].vertices.size(), 4u);
  EXPECT_EQ(a.batches[0].remaining, 12u);
  EXPECT_EQ(a.batches[1].remaining, 4u);
  EXPECT_EQ(a.batches[2].remaining, 0u);
  // The first vertex sent is the root of the chain.
  auto first = decode_wire(a.batches[0].vertices[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tx_id, id_of(1));

  // Knowing vertex 15 means knowing its ancestors: only 16..20 are missing.
  const auto b = plan_backfill(*db, std::vector<TxId>{id_of(15)}).value();
  EXPECT_EQ(b.total, 5u);
  // Knowing the tip: nothing is missing and nothing is sent.
  const auto c = plan_backfill(*db, std::vector<TxId>{id_of(20)}).value();
  EXPECT_EQ(c.total, 0u);
  EXPECT_TRUE(c.batches.empty());
}

TEST_F(BackfillStore, OneAnswerIsAtMost512EvenForUnknownTips) {
  chain(600);
  for (const std::vector<TxId>& tips : {std::vector<TxId>{}, std::vector<TxId>{id_of(1'000'000)}}) {
    const auto a = plan_backfill(*db, tips).value();
    EXPECT_EQ(a.total, 600u);
    EXPECT_EQ(a.window, 512u);
    ASSERT_EQ(a.batches.size(), 64u);
    EXPECT_EQ(a.batches.back().remaining, 88u);
  }
}

TEST_F(BackfillStore, CooldownAndMeteredNodes) {
  chain(3);
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  BackfillServer server(true);
  EXPECT_EQ(server.answer(*db, {}, t0).size(), 1u);
  EXPECT_TRUE(server.answer(*db, {}, t0 + std::chrono::milliseconds(1500)).empty());
  EXPECT_EQ(server.answer(*db, {}, t0 + std::chrono::seconds(2)).size(), 1u);
  BackfillServer metered(false);
  EXPECT_TRUE(metered.answer(*db, {}, t0).empty());
}

// Answers are shared among the sources that ask, not first come, and a request that lacks
// nothing spends no share: a peer level with the node that asks every cooldown leaves a peer
// that is behind answered every time; two peers behind take turns; a crowd asking at once gets
// the node's burst and no more.
TEST_F(BackfillStore, AnswersAreSharedAmongTheAskingSourcesAndALevelRequestSpendsNone) {
  chain(20);
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  const p2p::BackfillRequest level{{id_of(20)}}, behind{{id_of(5)}}, lost{{}};
  {
    BackfillServer server(true);
    int answered = 0;
    for (int i = 0; i < 30; ++i) {
      // The level peer asks just before the one behind, each every two seconds.
      EXPECT_FALSE(server.admit(*db, level, at(2000 * i), std::string_view("level")));
      answered += server.admit(*db, behind, at(2000 * i + 300), std::string_view("behind"));
    }
    EXPECT_EQ(answered, 30);
  }
  {
    BackfillServer server(true);
    int a = 0, b = 0;
    for (int i = 0; i < 30; ++i) {
      a += server.admit(*db, behind, at(2000 * i), std::string_view("a"));
      b += server.admit(*db, lost, at(2000 * i + 300), std::string_view("b"));
    }
    // Every other cooldown each, the first one or two answered at once from the burst.
    EXPECT_GE(a, 14);
    EXPECT_LE(a, 17);
    EXPECT_GE(b, 14);
    EXPECT_LE(b, 17);
    EXPECT_LE(a + b, 31);
  }
  {
    BackfillServer server(true);
    int answered = 0;
    for (int g = 0; g < 300; ++g)
      answered += server.admit(*db, lost, at(g), std::string_view("crowd-" + std::to_string(g)));
    EXPECT_EQ(answered, static_cast<int>(kBackfillBurst));
  }
}


// A store of 100,000 vertices, four a layer, each naming the whole layer before it and
// carrying a kilobyte of signature: the answers are those of the whole store, and answering
// takes memory for the walk's frontier and one window, not for the history.
class NetworkMendsBackfill : public BackfillStore {};

TEST_F(NetworkMendsBackfill, AHundredThousandVerticesAreWalkedNotLoaded) {
  constexpr std::uint32_t kWidth = 4;
  constexpr std::uint32_t kLayers = 25'000;
  const auto id = [](std::uint32_t layer, std::uint32_t w) { return id_of(layer * kWidth + w + 1); };
  for (std::uint32_t layer = 0; layer < kLayers; ++layer) {
    for (std::uint32_t w = 0; w < kWidth; ++w) {
      Transaction tx;
      tx.tx_id = id(layer, w);
      if (layer > 0)
        for (std::uint32_t p = 0; p < kWidth; ++p) tx.parents.push_back(id(layer - 1, p));
      tx.timestamp = 1789040036 + layer;
      tx.signatures.push_back(TaggedSignature{1, {}, Bytes(1024, static_cast<std::uint8_t>(w))});
      ASSERT_TRUE(db->put_vertex(dag::applied_vertex(std::move(tx), layer, 1789040036 + layer, Bytes32{}, std::nullopt)));
    }
  }
  for (std::uint32_t w = 0; w < kWidth; ++w) ASSERT_TRUE(db->add_dag_tip(id(kLayers - 1, w)));

  struct Case {
    std::vector<TxId> known;
    std::uint64_t total;
    TxId first;  // the first vertex sent
  };
  const std::vector<Case> cases = {
      {{}, std::uint64_t{kLayers} * kWidth, id(0, 0)},
      // One vertex of a layer 150 below the tips: its ancestors are known, its three siblings not.
      {{id(kLayers - 151, 2)}, 3 + 150 * kWidth, id(kLayers - 151, 0)},
      {{id(kLayers - 1, 0), id(kLayers - 1, 1), id(kLayers - 1, 2), id(kLayers - 1, 3)}, 0, {}},
  };
  const auto check = [&] {
    for (const auto& c : cases) {
      const auto a = plan_backfill(*db, c.known).value();
      EXPECT_EQ(a.total, c.total);
      EXPECT_EQ(a.window, std::min<std::uint64_t>(c.total, kBackfillWindow));
      if (c.total == 0) {
        EXPECT_TRUE(a.batches.empty());
        continue;
      }
      ASSERT_FALSE(a.batches.empty());
      auto first = decode_wire(a.batches.front().vertices.front());
      ASSERT_TRUE(first);
      EXPECT_EQ(first->tx_id, c.first);
      EXPECT_EQ(a.batches.back().remaining, c.total - a.window);
    }
  };
  check();  // once to fill the store's caches; what it let go is handed back
  ::malloc_trim(0);
  ::tesmir::test::reset_peak();
  const std::size_t before = ::tesmir::test::peak_rss_bytes();
  check();
  // The peak is read again from the kernel; a resident count that fell meanwhile (the sanitizer
  // runtime hands pages back on a thread of its own) is no growth.
  const std::size_t after = ::tesmir::test::peak_rss_bytes();
  const std::size_t grown = after > before ? after - before : 0;
  // Loaded whole, the store takes about 190 MB.
  EXPECT_LT(grown, tesmir::test::resident_bound(std::size_t{16} << 20)) << "peak grew by " << grown << " bytes";
  std::printf("peak resident growth while answering: %zu bytes\n", grown);
}

// A vertex of the missing side that the store fails to read would cut its ancestors out of the
// answer and understate what remains: no answer is given. One that is merely undecodable is
// passed over, as a whole-store load passes it over.
TEST_F(NetworkMendsBackfill, AStoreFaultOnTheMissingSideGivesNoAnswer) {
  chain(20);
  const auto fail_on = [&](std::uint32_t n, std::string text) {
    db->set_store_fault(state::StoreFault{{}, [n, text](state::Tree t, state::ByteView key) -> std::optional<std::string> {
      if (t == state::Tree::vertices && key.size() == 32 && std::equal(key.begin(), key.end(), id_of(n).bytes.begin()))
        return text;
      return std::nullopt;
    }});
  };
  fail_on(10, "disk gone");
  EXPECT_FALSE(plan_backfill(*db, std::vector<TxId>{}).has_value());
  EXPECT_FALSE(plan_backfill(*db, std::vector<TxId>{id_of(5)}).has_value());
  // Below what the requester knows the missing side never reads it.
  EXPECT_EQ(plan_backfill(*db, std::vector<TxId>{id_of(12)}).value().total, 8u);
  db->set_store_fault({});
  const std::uint8_t junk[] = {0xFF};
  ASSERT_TRUE(state::raw_store(*db).insert(state::Tree::vertices, id_of(10).bytes, junk));
  const auto a = plan_backfill(*db, std::vector<TxId>{}).value();
  EXPECT_EQ(a.total, 10u);  // 11..20: the walk ends at the record it cannot decode
}

// Who gets the node's vertex reads, over a clock of the test's own: askers request a new id
// every `period`, from their address group (or from a new one each time), and the read finds
// the vertex or not. What each asker is answered in a stretch of the run is its rate.
struct FairShareAsker {
  std::string group;  // with `fresh`, the prefix of a new group for every request
  int period_ms;
  bool stored;
  int from_ms = 0;
  int to_ms = 1 << 30;
  bool fresh = false;
};
struct FairShareRate {
  std::size_t asker;
  int from_ms, to_ms;
  double min_per_s, max_per_s;
};
struct FairShareCase {
  const char* name;
  std::vector<FairShareAsker> askers;
  int run_ms;
  std::vector<FairShareRate> rates;
};

TEST(FairShareAdmission, TheNodesReadsAreSharedAmongTheAskingGroups) {
  const auto a = [](std::string g, int period, bool stored, int from = 0, int to = 1 << 30) {
    return FairShareAsker{std::move(g), period, stored, from, to};
  };
  std::vector<FairShareAsker> eight_join = {a("A", 10, true)};
  for (char g = 'B'; g <= 'H'; ++g) eight_join.push_back(a(std::string(1, g), 10, true, 4000, 8000));
  std::vector<FairShareRate> eight_rates = {{0, 1000, 4000, 3.8, 4.2}, {0, 5000, 8000, 1.8, 2.3}, {0, 9000, 12000, 3.8, 4.2}};
  for (std::size_t i = 1; i < eight_join.size(); ++i) eight_rates.push_back({i, 5000, 8000, 1.8, 2.3});
  FairShareAsker fresh_crowd = a("10.9.", 2, false);
  fresh_crowd.fresh = true;
  // Three hundred groups asking for random ids fifty times a second each, more than the node
  // has records for, all the time: within a minute every record is one of theirs, busy. A new
  // peer asking for a stored vertex from a group never seen before, at every request, is
  // answered at its whole share; a new group joining once the records are the crowd's shares
  // the node's rate with the four new groups a second of the first (sixteen among five).
  std::vector<FairShareAsker> rotating;
  for (int g = 0; g < 300; ++g) rotating.push_back(a("2001:db8:" + std::to_string(g) + "::/48", 20, false, g % 20));
  FairShareAsker fresh_honest = a("192.0.2.", 250, true);
  fresh_honest.fresh = true;
  rotating.push_back(fresh_honest);
  rotating.push_back(a("127.0.4.0/24", 50, true, 80000));
  std::vector<FairShareRate> rotating_rates = {{300, 1000, 100000, 3.9, 4.1}, {301, 81000, 100000, 2.7, 3.4}};
  for (std::size_t g : {0, 150, 299}) rotating_rates.push_back({g, 10000, 100000, 0, 0.1});
  // Three hundred groups asking for random ids each every ten seconds (as the gossip gate lets
  // through a group that only misses, in a burst now and then): thirty ask in any second, and
  // each group's credit refills over the seconds between its asks, so that together they would
  // take every read of a second. Once their records fill the node's, a group asking for a
  // stored vertex every second, late in the node's second, is answered every time.
  std::vector<FairShareAsker> slow_crowd;
  for (int g = 0; g < 300; ++g)
    slow_crowd.push_back(
        a("127." + std::to_string(2 + g / 256) + "." + std::to_string(g % 256) + ".0/24", 10000, false, g * 33 % 10000));
  slow_crowd.push_back(a("127.9.0.0/24", 1000, false));  // one more, at every whole second
  slow_crowd.push_back(a("127.0.0.1", 1000, true, 700));

  const FairShareCase cases[] = {
      // Alone, a group reads at its whole share.
      {"one group alone", {a("A", 50, true)}, 10000, {{0, 1000, 10000, 3.8, 4.2}}},
      // Five groups asking as fast as they can split the node's sixteen evenly, the one that
      // asks last in every round included.
      {"five groups share",
       {a("A", 10, true), a("B", 10, true), a("C", 10, true), a("D", 10, true), a("E", 10, true)},
       10000,
       {{0, 2000, 10000, 2.9, 3.5}, {1, 2000, 10000, 2.9, 3.5}, {2, 2000, 10000, 2.9, 3.5}, {3, 2000, 10000, 2.9, 3.5},
        {4, 2000, 10000, 2.9, 3.5}}},
      // Groups asking for ids nobody has, two hundred a second each, read about once a second
      // each; a group asking for stored vertices keeps its whole share.
      {"groups that only miss",
       {a("127.0.0.2", 5, false), a("127.0.0.3", 5, false), a("127.0.0.4", 5, false), a("127.0.0.5", 5, false),
        a("127.0.0.1", 250, true)},
       10000,
       {{4, 1000, 10000, 3.8, 4.2}, {0, 2000, 10000, 0, 1.1}, {3, 2000, 10000, 0, 1.1}}},
      {"eight groups that only miss",
       {a("m1", 5, false), a("m2", 5, false), a("m3", 5, false), a("m4", 5, false), a("m5", 5, false),
        a("m6", 5, false), a("m7", 5, false), a("m8", 5, false), a("honest", 250, true)},
       10000,
       {{8, 1000, 10000, 3.8, 4.2}, {0, 2000, 10000, 0, 0.6}}},
      // Seven groups join one for four seconds, then leave: the share follows who asks.
      {"groups appearing and leaving", eight_join, 12000, eight_rates},
      // A new address for every request, each missing: the node's record of its askers is full
      // past its bound, and the group it answers keeps its share.
      {"new addresses for every request", {fresh_crowd, a("127.0.3.0/24", 250, true)}, 80000,
       {{1, 1000, 80000, 3.8, 4.2}, {0, 1000, 80000, 0, 4.2}}},
      // A group the node answered, asking once every 70 s: the crowd of new addresses takes
      // the places of its own idle members first, so the node still knows the group when it
      // asks again, late in seconds whose first reads have all missed (five of five).
      {"a known group asking rarely", {fresh_crowd, a("127.0.4.0/24", 70300, true, 1)}, 300000,
       {{1, 0, 300000, 4.9 / 300, 5.1 / 300}}},
      {"three hundred groups rotating", rotating, 100000, rotating_rates},
      {"three hundred groups asking every ten seconds", slow_crowd, 130000, {{301, 70000, 130000, 1.0, 1.0}}},
  };

  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  for (const FairShareCase& c : cases) {
    RequestAdmission admission;
    std::vector<std::vector<int>> answered_at(c.askers.size());
    std::uint32_t next_id = 1, fresh_n = 0;
    for (int ms = 0; ms < c.run_ms; ++ms) {
      for (std::size_t i = 0; i < c.askers.size(); ++i) {
        const FairShareAsker& k = c.askers[i];
        if (ms < k.from_ms || ms >= k.to_ms || (ms - k.from_ms) % k.period_ms != 0) continue;
        const std::string group = k.fresh ? k.group + std::to_string(fresh_n++) : k.group;
        const auto stored = [&k] { return std::optional<bool>(k.stored); };
        if (!admission.admit_vertex(id_of(next_id++), t0 + std::chrono::milliseconds(ms), group, stored)) continue;
        admission.settle_vertex(group, k.stored);
        answered_at[i].push_back(ms);
      }
    }
    for (const FairShareRate& r : c.rates) {
      const auto& at = answered_at[r.asker];
      const auto n = std::count_if(at.begin(), at.end(), [&](int ms) { return ms >= r.from_ms && ms < r.to_ms; });
      const double per_s = static_cast<double>(n) * 1000.0 / (r.to_ms - r.from_ms);
      EXPECT_GE(per_s, r.min_per_s) << c.name << ": asker " << r.asker << " from " << r.from_ms << " ms";
      EXPECT_LE(per_s, r.max_per_s) << c.name << ": asker " << r.asker << " from " << r.from_ms << " ms";
    }
    // Whoever asks, the node reads at most sixteen ids a second (each case has an asker at
    // every whole second from 0, so the node's seconds are the test's).
    std::map<int, int> per_second;
    for (const auto& at : answered_at)
      for (int ms : at) ++per_second[ms / 1000];
    for (const auto& [second, n] : per_second) EXPECT_LE(n, 16) << c.name << ": second " << second;
  }
}

// A read is settled on the record that admitted it. A group whose read is still out when the
// node gives its record away (here to the last of 256 groups that only miss and keep asking)
// is charged to nobody when the read turns out a miss: not to a shared record that a new group
// asking for stored vertices reads from.
TEST(FairShareAdmission, AMissSettledAfterItsRecordWasGivenAwayChargesNoOtherGroup) {
  using std::chrono::milliseconds;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const auto missing = [] { return std::optional<bool>(false); };
  const auto present = [] { return std::optional<bool>(true); };
  RequestAdmission admission;
  std::uint32_t next_id = 1;
  ASSERT_TRUE(admission.admit_vertex(id_of(next_id++), t0, std::string_view("late"), missing));
  int crowd = 0;
  for (int ms = 2000; ms < 70000; ms += 250) {
    const auto at = t0 + milliseconds(ms);
    if (crowd < 256) {
      const std::string g = "m" + std::to_string(crowd++);
      if (admission.admit_vertex(id_of(next_id++), at, g, missing)) admission.settle_vertex(g, false);
    }
    for (int g = 0; g + 1 < crowd; ++g) {
      const std::string name = "m" + std::to_string(g);
      if (admission.admit_vertex(id_of(next_id++), at, name, missing)) admission.settle_vertex(name, false);
    }
  }
  ASSERT_EQ(crowd, 256);
  // A new group asks for stored vertices every 50 ms; the late read settles as a miss early on.
  int answered = 0;
  for (int ms = 70000; ms < 75000; ms += 50) {
    const auto at = t0 + milliseconds(ms);
    if (admission.admit_vertex(id_of(next_id++), at, std::string_view("new"), present)) {
      admission.settle_vertex(std::string_view("new"), true);
      if (ms >= 70100) ++answered;
    }
    if (ms == 70050) admission.settle_vertex(std::string_view("late"), false);
    for (int g = 0; g < crowd && ms % 250 == 0; ++g) {
      const std::string name = "m" + std::to_string(g);
      if (admission.admit_vertex(id_of(next_id++), at, name, missing)) admission.settle_vertex(name, false);
    }
  }
  EXPECT_GE(answered, 18);  // four a second
}

// A peer a little behind asks for an id the node does not have yet and a second later for a
// stored one, over and over, while 300 groups each ask for a random id every four seconds (as
// the gossip gate lets through a group that only misses) or every second. Its miss leaves its
// credit spent and refilling at the node's rate split among the crowd; its stored reads are
// answered all the same, on the share of its stored reads, and the crowd reads no more for it.
TEST(StallFreeGate, APeerALittleBehindIsAnsweredForWhatTheNodeHasWhileACrowdMisses) {
  using std::chrono::milliseconds;
  for (const int crowd_period : {4000, 1000}) {
    SCOPED_TRACE(crowd_period);
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    RequestAdmission admission;
    std::uint32_t next_id = 1;
    int asked = 0, answered = 0, crowd_read = 0;
    std::map<int, int> per_second;
    for (int ms = 0; ms < 60000; ms += 10) {
      const auto at = t0 + milliseconds(ms);
      for (int g = 0; g < 300; ++g) {
        if ((ms + g * 13) % crowd_period != 0) continue;
        const std::string group = "127.1." + std::to_string(g) + ".0/24";
        if (!admission.admit_vertex(id_of(next_id++), at, group, [] { return std::optional<bool>(false); })) continue;
        admission.settle_vertex(group, false);
        ++crowd_read;
        ++per_second[ms / 1000];
      }
      if (ms % 2000 > 1000 || ms % 1000 != 0) continue;
      const bool stored = ms % 2000 == 1000;
      const std::string_view behind("127.0.0.1");
      const bool read = admission.admit_vertex(id_of(next_id++), at, behind, [stored] { return std::optional<bool>(stored); });
      if (read) {
        admission.settle_vertex(behind, stored);
        ++per_second[ms / 1000];
      }
      if (stored && ms >= 10000) {
        ++asked;
        answered += read;
      }
    }
    EXPECT_EQ(answered, asked);
    EXPECT_GT(crowd_read, 0);
    for (const auto& [second, n] : per_second) EXPECT_LE(n, 16) << "second " << second;
  }
}

}  // namespace
}  // namespace tesmir::node

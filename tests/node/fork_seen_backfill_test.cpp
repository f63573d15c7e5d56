// A back-fill answer read through the index of vertices by depth is the answer of the whole
// walk, byte for byte: every stored vertex loaded, the requester's history walked from its tips,
// the candidates cut to the window parents first and shallowest first. Over random DAGs and
// requesters of every shape; with the index not built, rebuilt, rolled back with a vertex, and
// unreadable (answered by the walk, counted, never "nothing to send").
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dag/vertex.hpp"
#include "node/apply_fixture.hpp"
#include "node/backfill.hpp"
#include "node/startup.hpp"
#include "state/db.hpp"
#include "state/db_test_util.hpp"
#include "state/db_trees.hpp"
#include "state/stores/due_index.hpp"
#include "state/stores/vertex_depths.hpp"

namespace tesmir::node {
namespace fork_seen_backfill_cases {
namespace {

// The answer of the plain walk, as the back-fill served it before the index, with the node's window of 512
// whatever the request names: every stored vertex loaded; the requester's history walked from
// the ids it names through the parents of every stored vertex met; the loaded vertices outside
// that history the candidates, in the order loaded; the window chosen from them all.
BackfillAnswer whole_walk_answer(const state::StateDb& db, const std::vector<TxId>& known) {
  const std::vector<dag::Vertex> all = db.load_all_vertices().value();
  std::set<TxId> seen(known.begin(), known.end());
  std::deque<TxId> queue(seen.begin(), seen.end());
  while (!queue.empty()) {
    const TxId id = queue.front();
    queue.pop_front();
    auto v = db.get_vertex(id);
    if (!v || !*v) continue;
    for (const TxId& p : (*v)->transaction.parents)
      if (seen.insert(p).second) queue.push_back(p);
  }
  std::vector<const dag::Vertex*> candidates;
  std::vector<BackfillItem> views;
  for (const dag::Vertex& v : all) {
    if (seen.contains(v.id())) continue;
    candidates.push_back(&v);
    views.push_back(BackfillItem{v.id(), v.transaction.parents, v.depth});
  }
  BackfillAnswer out;
  out.total = candidates.size();
  const std::vector<std::size_t> order = backfill_collect_batch(views, kBackfillWindow);
  out.window = order.size();
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i % kBackfillBatchSize == 0) out.batches.emplace_back();
    out.batches.back().vertices.push_back(encode_transaction_wire(candidates[order[i]]->transaction));
  }
  // The k-th batch: what remains once min(window, 8k) are sent.
  for (std::size_t k = 1; k <= out.batches.size(); ++k) {
    const std::uint64_t sent = std::min<std::uint64_t>(out.window, kBackfillBatchSize * k);
    out.batches[k - 1].remaining = out.total > sent ? out.total - sent : 0;
  }
  return out;
}

// What goes on the wire: the batches' bytes in order, and the two figures of the answer's line.
void expect_same_answer(const BackfillAnswer& got, const BackfillAnswer& want, const std::string& what) {
  EXPECT_EQ(got.total, want.total) << what;
  EXPECT_EQ(got.window, want.window) << what;
  ASSERT_EQ(got.batches.size(), want.batches.size()) << what;
  for (std::size_t i = 0; i < got.batches.size(); ++i) {
    EXPECT_EQ(p2p::encode_message(got.batches[i]), p2p::encode_message(want.batches[i]))
        << what << ": batch " << i;
  }
}

// A DAG as a ledger grows one: each vertex names one to three of the tips of its moment (now and
// then one older vertex too, which makes it shallow among deep ones), a second root beside the
// first, ids at random so that key order says nothing of depth.
struct RandomDag {
  std::vector<dag::Vertex> vertices;
  std::vector<TxId> tips;
};

RandomDag grow_dag(state::StateDb& db, std::mt19937_64& rng, std::size_t n) {
  RandomDag g;
  std::set<TxId> tips;
  const auto fresh_id = [&] {
    TxId id;
    for (std::size_t i = 0; i < id.bytes.size(); i += 8) {
      const std::uint64_t r = rng();
      std::copy_n(reinterpret_cast<const std::uint8_t*>(&r), 8, id.bytes.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return id;
  };
  for (std::size_t i = 0; i < n; ++i) {
    Transaction tx;
    tx.tx_id = fresh_id();
    tx.timestamp = 1789040036 + static_cast<Timestamp>(i);
    std::uint64_t depth = 0;
    if (i >= 2) {
      std::vector<TxId> open(tips.begin(), tips.end());
      std::shuffle(open.begin(), open.end(), rng);
      open.resize(std::min<std::size_t>(open.size(), 1 + rng() % 3));
      if (rng() % 8 == 0) open.push_back(g.vertices[rng() % g.vertices.size()].id());
      std::sort(open.begin(), open.end());
      open.erase(std::unique(open.begin(), open.end()), open.end());
      for (const TxId& p : open) {
        const auto it = std::find_if(g.vertices.begin(), g.vertices.end(), [&](const dag::Vertex& v) { return v.id() == p; });
        depth = std::max(depth, it->depth + 1);
        tips.erase(p);
        EXPECT_TRUE(db.remove_dag_tip(p));
      }
      tx.parents = std::move(open);
    }
    g.vertices.push_back(dag::applied_vertex(std::move(tx), depth, 1789040036 + static_cast<Timestamp>(i), Bytes32{},
                                             std::nullopt));
    EXPECT_TRUE(db.put_vertex(g.vertices.back()));
    tips.insert(g.vertices.back().id());
    EXPECT_TRUE(db.add_dag_tip(g.vertices.back().id()));
  }
  g.tips.assign(tips.begin(), tips.end());
  return g;
}

struct Requester {
  std::string what;
  std::vector<TxId> known;
};

// Requesters of every shape on `g`: knowing nothing, naming only ids this node lacks, level,
// a vertex or a few behind, far behind, in the middle, all of it.
std::vector<Requester> requesters_of(const RandomDag& g, std::mt19937_64& rng) {
  TxId unknown;
  unknown.bytes.fill(0xEE);
  const auto at = [&](double share) { return g.vertices[static_cast<std::size_t>(share * (g.vertices.size() - 1))].id(); };
  std::vector<TxId> behind;  // the parents of the tips: a vertex or a few behind
  for (const dag::Vertex& v : g.vertices)
    if (std::find(g.tips.begin(), g.tips.end(), v.id()) != g.tips.end())
      behind.insert(behind.end(), v.transaction.parents.begin(), v.transaction.parents.end());
  std::vector<TxId> all;
  for (const dag::Vertex& v : g.vertices) all.push_back(v.id());
  std::vector<TxId> some;
  for (int i = 0; i < 3; ++i) some.push_back(g.vertices[rng() % g.vertices.size()].id());
  return {
      {"knowing nothing", {}},
      {"naming only an id this node lacks", {unknown}},
      {"naming a lacked id beside a stored one", {unknown, at(0.5)}},
      {"level", g.tips},
      {"one tip short", std::vector<TxId>(g.tips.begin() + 1, g.tips.end())},
      {"the tips' parents", behind},
      {"far behind", {at(0.05)}},
      {"in the middle", {at(0.5)}},
      {"near the top", {at(0.97)}},
      {"three vertices at random", some},
      {"everything", all},
      {"the first root only", {g.vertices.front().id()}},
  };
}

class ForkSeenBackfillIndex : public ::testing::Test {
 protected:
  state::dbtest::TempDir tmp;
  std::shared_ptr<state::StateDb> db = state::dbtest::open_ok(tmp.path);

  // Every requester's answer against the whole walk's; how many the index gave.
  int check_all(const RandomDag& g, std::mt19937_64& rng, const std::string& where) {
    int from_index = 0;
    for (const Requester& r : requesters_of(g, rng)) {
      const auto got = plan_backfill(*db, r.known);
      EXPECT_TRUE(got) << where << ", " << r.what << ": " << got.error().message();
      if (!got) continue;
      expect_same_answer(*got, whole_walk_answer(*db, r.known), where + ", " + r.what);
      from_index += got->from_index;
    }
    return from_index;
  }
  // The index as a store written before it existed: no entry and no mark.
  void drop_index() { ASSERT_TRUE(state::clear_index(*db, state::Tree::vertex_depths)); }
};

TEST_F(ForkSeenBackfillIndex, EveryRequesterOfRandomDagsIsAnsweredAsTheWholeWalkAnswers) {
  // Sizes around the window: a store smaller than one answer, and ones a few answers long.
  for (const auto& [seed, n] : {std::pair{1u, 300u}, {2u, 700u}, {3u, 1500u}, {4u, 1100u}}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    db.reset();
    std::filesystem::remove_all(tmp.path);
    db = state::dbtest::open_ok(tmp.path);
    std::mt19937_64 rng(seed);
    const RandomDag g = grow_dag(*db, rng, n);
    ASSERT_EQ(state::vertex_depths_count(*db).value(), std::optional<std::uint64_t>(n));
    const int from_index = check_all(g, rng, "indexed");
    // Both ways answered some requesters: each was held to the other's answer.
    EXPECT_GT(from_index, 0);
    EXPECT_LT(from_index, static_cast<int>(requesters_of(g, rng).size()));
    EXPECT_EQ(backfill_whole_walks(*db), 0u);
  }
}

// A store written before the index existed is answered by the walk, each answer counted, until
// its index is built as start-up builds it; a build cut short (entries and no mark) is built
// again whole.
TEST_F(ForkSeenBackfillIndex, AStoreWithoutTheIndexIsWalkedAndCountedUntilItIsBuilt) {
  std::mt19937_64 rng(7);
  const RandomDag g = grow_dag(*db, rng, 900);
  const auto entries_before = state::dbtest::dump(*db);
  drop_index();
  EXPECT_EQ(state::vertex_depths_count(*db).value(), std::nullopt);
  const std::size_t shapes = requesters_of(g, rng).size();
  EXPECT_EQ(check_all(g, rng, "not built"), 0);
  EXPECT_EQ(backfill_whole_walks(*db), shapes);
  const auto walks = backfill_whole_walks(*db);
  // Half a build: one stray entry of a depth no vertex has, and no mark.
  TxId stray;
  stray.bytes.fill(0x77);
  ASSERT_TRUE(state::due_index_put(*db, state::Tree::vertex_depths, 3, stray.bytes));
  ASSERT_TRUE(state::ensure_vertex_depths(*db));
  EXPECT_EQ(state::dbtest::dump(*db), entries_before);
  EXPECT_GT(check_all(g, rng, "rebuilt"), 0);
  EXPECT_EQ(backfill_whole_walks(*db), walks);
}

// A store this binary indexed, then written by a binary without the index (a roll-back): the
// newest vertices have no entry and the mark counts the old total. The start sees a stored tip
// missing, builds the index again with one line, and every back-fill answer is the whole walk's.
class SaysTrueDepthIndex : public ForkSeenBackfillIndex {};

TEST_F(SaysTrueDepthIndex, AStartBuildsAgainAnIndexThatAnEarlierBinaryLeftShort) {
  std::mt19937_64 rng(11);
  const RandomDag g = grow_dag(*db, rng, 380);
  const auto whole = state::dbtest::dump(*db);
  // What the earlier binary leaves: its 80 vertices stored, none filed, the count of before.
  for (std::size_t i = 300; i < g.vertices.size(); ++i)
    ASSERT_TRUE(state::due_index_remove(*db, state::Tree::vertex_depths, g.vertices[i].depth, g.vertices[i].id().bytes));
  const Bytes old_count = {0, 0, 0, 0, 0, 0, 0x01, 0x2c};  // 300
  ASSERT_TRUE(state::raw_store(*db).insert(state::Tree::vertex_depths, state::ByteView{}, old_count));
  ASSERT_EQ(state::vertex_depths_count(*db).value(), std::optional<std::uint64_t>(300));
  ASSERT_EQ(state::vertex_depths_cover_tips(*db).value(), false);

  test::LogCapture logs;
  build_vertex_depth_index(*db);
  const std::string out = logs.take();
  EXPECT_EQ(test::lines_with(out, "the vertex depth index missed stored tips").size(), 1u) << out;
  EXPECT_EQ(state::vertex_depths_count(*db).value(), std::optional<std::uint64_t>(380));
  EXPECT_EQ(state::dbtest::dump(*db), whole);
  check_all(g, rng, "built again");
  // A start on the index now whole says nothing and builds nothing.
  test::LogCapture quiet;
  build_vertex_depth_index(*db);
  EXPECT_EQ(test::lines_with(quiet.take(), "vertex depth index").size(), 0u);
}

// The index moves with the vertex through the journal: a vertex rolled back takes its entry
// and its count with it, and one kept keeps both.
TEST_F(ForkSeenBackfillIndex, AVertexRolledBackTakesItsEntryAndCountWithIt) {
  std::mt19937_64 rng(11);
  RandomDag g = grow_dag(*db, rng, 600);
  const auto before = state::dbtest::dump(*db);
  Transaction tx;
  tx.tx_id.bytes.fill(0x42);
  tx.parents = g.tips;
  tx.timestamp = 1789049999;
  std::uint64_t depth = 0;
  for (const dag::Vertex& v : g.vertices)
    if (std::find(g.tips.begin(), g.tips.end(), v.id()) != g.tips.end()) depth = std::max(depth, v.depth + 1);
  const dag::Vertex child = dag::applied_vertex(tx, depth, 1789049999, Bytes32{}, std::nullopt);
  const auto apply_child = [&] {
    ASSERT_TRUE(db->put_vertex(child));
    for (const TxId& t : g.tips) ASSERT_TRUE(db->remove_dag_tip(t));
    ASSERT_TRUE(db->add_dag_tip(child.id()));
  };
  ASSERT_TRUE(db->begin_atomic());
  apply_child();
  EXPECT_EQ(state::vertex_depths_count(*db).value(), std::optional<std::uint64_t>(601));
  ASSERT_TRUE(db->rollback_atomic());
  EXPECT_EQ(state::dbtest::dump(*db), before);
  check_all(g, rng, "rolled back");

  ASSERT_TRUE(db->begin_atomic());
  apply_child();
  ASSERT_TRUE(db->commit_atomic());
  EXPECT_EQ(state::vertex_depths_count(*db).value(), std::optional<std::uint64_t>(601));
  g.vertices.push_back(child);
  g.tips = {child.id()};
  // Written again whole (as the genesis stamp rewrites a vertex), it is neither counted again
  // nor filed twice.
  ASSERT_TRUE(db->put_vertex(child));
  EXPECT_EQ(state::vertex_depths_count(*db).value(), std::optional<std::uint64_t>(601));
  check_all(g, rng, "kept");
  EXPECT_EQ(backfill_whole_walks(*db), 0u);
}

// A store error reading the index is said and the answer walked instead, counted: never an
// answer that sends nothing. A vertex the index names and the store does not hold is such a
// fault too.
TEST_F(ForkSeenBackfillIndex, AnIndexThatCannotBeReadLeavesTheAnswerToTheWalk) {
  std::mt19937_64 rng(13);
  const RandomDag g = grow_dag(*db, rng, 700);
  const std::vector<TxId> nothing;
  const BackfillAnswer want = whole_walk_answer(*db, nothing);
  ASSERT_EQ(want.window, kBackfillWindow);
  db->set_store_fault(state::StoreFault{{}, [](state::Tree t, state::ByteView) -> std::optional<std::string> {
    if (t == state::Tree::vertex_depths) return std::string("disk gone");
    return std::nullopt;
  }});
  auto got = plan_backfill(*db, nothing);
  db->set_store_fault({});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->from_index);
  expect_same_answer(*got, want, "index unreadable");
  EXPECT_EQ(backfill_whole_walks(*db), 1u);

  // An entry of a vertex the store lacks, shallower than every stored one.
  TxId ghost;
  ghost.bytes.fill(0x99);
  ASSERT_TRUE(state::raw_store(*db).insert(state::Tree::vertex_depths, state::due_key(0, ghost.bytes), {}));
  got = plan_backfill(*db, nothing);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->from_index);
  expect_same_answer(*got, want, "index naming a vertex not stored");
  EXPECT_EQ(backfill_whole_walks(*db), 2u);
}

}  // namespace
}  // namespace fork_seen_backfill_cases
}  // namespace tesmir::node

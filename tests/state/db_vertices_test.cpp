// The vertex store, the DAG frontier, and the chain-time mark with the parent window.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

#include "core/actions/child_chains.hpp"
#include "core/actions/shared.hpp"
#include "core/actions/timelocks.hpp"
#include "core/actions/transfer.hpp"
#include "crypto/encoding.hpp"
#include "dag/vertex.hpp"
#include "state/chain_time.hpp"
#include "state/db.hpp"
#include "state/db_test_util.hpp"
#include "state/db_trees.hpp"

namespace tesmir::state {
namespace {

using namespace dbtest;

TxId vid(std::uint8_t n) {
  TxId t;
  t.bytes.fill(n);
  return t;
}

// An applied vertex under id n with the given parents, timestamp and depth.
dag::Vertex vertex(std::uint8_t n, std::vector<TxId> parents, Timestamp ts, std::uint64_t depth = 1) {
  Transaction tx;
  tx.tx_id = vid(n);
  tx.parents = std::move(parents);
  tx.timestamp = ts;
  return dag::applied_vertex(std::move(tx), depth, ts, Bytes32{}, std::nullopt);
}

// Every line logged while it lives.
class VertexLogs {
 public:
  VertexLogs() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("vertices-test", sink_);
    logger->set_pattern("%l %v");
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);
  }
  ~VertexLogs() { spdlog::set_default_logger(previous_); }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

TEST(StateDbVertices, StoreReadAndReplace) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  const auto v1 = vertex(1, {}, 100);
  EXPECT_FALSE(db->has_vertex(v1.id()));
  EXPECT_FALSE(db->get_vertex(v1.id()).value());
  ASSERT_TRUE(db->put_vertex(v1));
  EXPECT_TRUE(db->has_vertex(v1.id()));
  EXPECT_TRUE(db->vertex_exists(v1.id()).value());
  EXPECT_EQ(db->get_vertex(v1.id()).value(), v1);
  auto v1b = v1;
  v1b.depth = 9;
  ASSERT_TRUE(db->put_vertex(v1b));  // replaces
  EXPECT_EQ(db->get_vertex(v1.id()).value()->depth, 9u);

  ASSERT_TRUE(raw_store(*db).insert(Tree::vertices, vid(2).bytes, Bytes{2, 0}));
  EXPECT_EQ(err(db->get_vertex(vid(2)).error()),
            "serialization error: vertex wire envelope: unsupported transaction version 2, this build decodes only "
            "version 1 — REFUSED WITHOUT DECODING");
  EXPECT_TRUE(db->has_vertex(vid(2)));  // presence only: the value is not decoded
  ASSERT_TRUE(db->put_vertex(vertex(3, {}, 300)));
  // Every node holds the same bytes, so it is no store fault, but a list without it is not the
  // store's list: the walk, and the genesis stamp that walks it, end with the vertex named.
  const std::string why =
      "vertex wire envelope: unsupported transaction version 2, this build decodes only version 1 — REFUSED WITHOUT "
      "DECODING";
  const std::string named = "serialization error: vertex " + crypto::hex_encode(vid(2).bytes) + ": " + why;
  VertexLogs logs;
  auto all = db->load_all_vertices();
  ASSERT_FALSE(all) << "a list of " << all->size() << " without the vertex";
  EXPECT_EQ(all.error().kind(), ErrorKind::Serialization);
  EXPECT_EQ(err(all.error()), named);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"error [tesmir_state::db] a stored vertex does not decode id=" +
                                                    crypto::hex_encode(vid(2).bytes) + " bytes=2 error=" + why + "\n"}));
  auto stamp = db->stamp_genesis_vertex_root(Bytes32{});
  ASSERT_FALSE(stamp);
  EXPECT_EQ(err(stamp.error()), named);
  EXPECT_FALSE(db->get_vertex(vid(1)).value()->genesis_params_root);
  EXPECT_FALSE(db->get_vertex(vid(3)).value()->genesis_params_root);
}

// A walk the store cannot finish is the store's error, counted as its fault, never the part of
// the list read before it; the genesis stamp, the walk's caller, passes it on and stamps nothing.
TEST(StateDbVertices, AWalkTheStoreCannotFinishIsItsError) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  ASSERT_TRUE(db->put_vertex(vertex(1, {}, 100)));
  ASSERT_TRUE(db->put_vertex(vertex(2, {}, 200)));
  // The first vertex reads; the second does not.
  db->set_store_fault(StoreFault{{}, [](Tree t, ByteView key) -> std::optional<std::string> {
    if (t == Tree::vertices && !key.empty() && key[0] == 2) return "vertex tree unreadable";
    return std::nullopt;
  }});
  const StoreFaultMark mark;
  auto all = db->load_all_vertices();
  EXPECT_TRUE(mark.moved());
  ASSERT_FALSE(all) << "a list of " << all->size() << " handed on as whole";
  EXPECT_EQ(err(all.error()), "storage error: vertex tree unreadable");
  auto stamp = db->stamp_genesis_vertex_root(Bytes32{});
  db->set_store_fault(StoreFault{});
  ASSERT_FALSE(stamp);
  EXPECT_EQ(err(stamp.error()), "storage error: vertex tree unreadable");
  EXPECT_FALSE(db->get_vertex(vid(1)).value()->genesis_params_root);
  ASSERT_EQ(db->load_all_vertices().value().size(), 2u);
}

TEST(StateDbVertices, GenesisVertexAndStamp) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  const Timestamp genesis = 1789040036;
  auto gid = db->store_genesis_vertex(genesis);
  ASSERT_TRUE(gid);
  EXPECT_EQ(*gid, dag::genesis_transaction(genesis).compute_tx_id());  // the same on every node
  EXPECT_EQ(db->get_dag_tips().value(), std::vector<TxId>{*gid});
  auto raw = db->get(Tree::vertices, gid->bytes).value();
  const auto tx_len = wire::encoded_size(dag::genesis_transaction(genesis));
  EXPECT_EQ(raw->size(), tx_len + 36);
  Bytes32 root;
  root.fill(0xAB);
  EXPECT_EQ(db->stamp_genesis_vertex_root(root).value(), (StateDb::GenesisStamp{1, 1}));
  EXPECT_EQ(db->get(Tree::vertices, gid->bytes).value()->size(), tx_len + 68);
  EXPECT_EQ(db->stamp_genesis_vertex_root(root).value(), (StateDb::GenesisStamp{1, 0}));
  Bytes32 other;
  other.fill(0xCD);
  auto clash = db->stamp_genesis_vertex_root(other);
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().is(ErrorKind::GenesisManifestInvalid));
  EXPECT_NE(err(clash.error()).find("already carries genesis_params_root " + crypto::hex_encode(root) +
                                    " but this ceremony committed " + crypto::hex_encode(other)),
            std::string::npos);
}

TEST(StateDbVertices, FrontierMovesInsideTheBracket) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  ASSERT_TRUE(db->add_dag_tip(vid(1)));
  ASSERT_TRUE(db->add_dag_tip(vid(2)));
  const auto before = dump(*db);
  // A vertex naming a tip and a parent that is no tip (already superseded): no error.
  ASSERT_TRUE(db->begin_atomic());
  for (auto p : {vid(1), vid(9)}) ASSERT_TRUE(db->remove_dag_tip(p));
  ASSERT_TRUE(db->add_dag_tip(vid(3)));
  ASSERT_TRUE(db->put_vertex(vertex(3, {vid(1), vid(9)}, 10)));
  EXPECT_EQ(db->get_dag_tips().value(), (std::vector<TxId>{vid(2), vid(3)}));
  ASSERT_TRUE(db->rollback_atomic());
  EXPECT_EQ(dump(*db), before);  // the removed parent is a tip again, no vertex is stored

  // Two vertices naming the same parent both become tips.
  ASSERT_TRUE(db->remove_dag_tip(vid(1)));
  ASSERT_TRUE(db->add_dag_tip(vid(4)));
  ASSERT_TRUE(db->remove_dag_tip(vid(1)));
  ASSERT_TRUE(db->add_dag_tip(vid(5)));
  EXPECT_EQ(db->get_dag_tips().value(), (std::vector<TxId>{vid(2), vid(4), vid(5)}));

  ASSERT_TRUE(raw_store(*db).insert(Tree::dag_tips, Bytes(31, 7), {}));
  EXPECT_EQ(err(db->get_dag_tips().error()), "storage error: DAG tip key is not exactly 32 bytes");
}

TEST(StateDbVertices, DepthAndChainIdentityOfAnAppliedVertex) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  ASSERT_TRUE(db->put_vertex(vertex(1, {}, 10, 4)));
  ASSERT_TRUE(db->put_vertex(vertex(2, {}, 10, 7)));
  const std::vector<TxId> parents = {vid(1), vid(9), vid(2)};
  EXPECT_EQ(db->parent_depth(parents).value(), 8u);
  EXPECT_EQ(db->parent_depth({}).value(), 0u);
  EXPECT_EQ(db->vertex_genesis_params_root().value(), std::nullopt);
  ASSERT_TRUE(db->put_meta("genesis_params_root", Bytes(31, 1)));
  EXPECT_EQ(db->vertex_genesis_params_root().value(), std::nullopt);
  ASSERT_TRUE(db->put_meta("genesis_params_root", Bytes(32, 1)));
  Bytes32 r;
  r.fill(1);
  EXPECT_EQ(db->vertex_genesis_params_root().value(), r);
  db->set_store_fault(StoreFault{{}, [](Tree t, ByteView) -> std::optional<std::string> {
    return t == Tree::meta ? std::optional<std::string>("meta unreadable") : std::nullopt;
  }});
  auto unreadable = db->vertex_genesis_params_root();
  db->set_store_fault(StoreFault{});
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().message().find("meta unreadable"), std::string::npos) << unreadable.error().message();
}

// ---------------------------------------------------------------- chain time

TEST(StateDbChainTime, MarkReadsRaisesAndRefusesOtherWidths) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  EXPECT_EQ(db->chain_time_high_water().value(), 0);
  ASSERT_TRUE(db->begin_atomic());
  ASSERT_TRUE(db->raise_chain_time_high_water(1000));
  EXPECT_EQ(*db->get_meta(kChainTimeHighWaterKey).value(), (Bytes{0, 0, 0, 0, 0, 0, 0x03, 0xE8}));
  const auto entries = db->undo_log_snapshot()->size();
  ASSERT_TRUE(db->raise_chain_time_high_water(1000));  // equal: nothing written
  ASSERT_TRUE(db->raise_chain_time_high_water(999));   // lower: nothing written
  EXPECT_EQ(db->undo_log_snapshot()->size(), entries);
  EXPECT_EQ(db->effective_chain_time(5, 7).value(), 1000);
  EXPECT_EQ(db->effective_chain_time(1200, 1100).value(), 1200);
  ASSERT_TRUE(db->rollback_atomic());  // a rolled-back application leaves the mark as it was
  EXPECT_EQ(db->chain_time_high_water().value(), 0);

  ASSERT_TRUE(db->put_meta(kChainTimeHighWaterKey, Bytes(7, 0)));
  const std::string want =
      "storage error: `chain_time_high_water` is present but is 7 bytes; its only writer stores 8 big-endian bytes "
      "and the import gate refuses any other width. Refusing rather than silently reading ZERO, which would drop "
      "this node's clock to `max(parent_max, tx.timestamp)` and stop maturing schedules the fleet matures.";
  EXPECT_EQ(err(db->chain_time_high_water().error()), want);
  EXPECT_EQ(err(db->raise_chain_time_high_water(5).error()), want);
  EXPECT_EQ(err(db->effective_chain_time(1, 2).error()), want);
}

Transaction child(std::vector<TxId> parents, Timestamp ts, std::vector<Action> actions = {}) {
  Transaction tx;
  tx.parents = std::move(parents);
  tx.timestamp = ts;
  tx.actions = std::move(actions);
  return tx;
}

Action heartbeat(std::string ns = "heartbeat") {
  ChildChainRecord r;
  r.namespace_ = std::move(ns);
  return Action(std::move(r));
}

TEST(StateDbChainTime, ParentWindow) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  ASSERT_TRUE(db->put_vertex(vertex(1, {}, 100)));
  ASSERT_TRUE(db->put_vertex(vertex(2, {}, 120)));
  ASSERT_TRUE(db->put_vertex(vertex(3, {}, 201)));
  // Mark absent, parents 100 and 120, ts 110: passes with parent_max 120, chain time 120.
  auto pm = validate_vertex_timestamp(*db, child({vid(1), vid(2)}, 110), false);
  ASSERT_TRUE(pm);
  EXPECT_EQ(*pm, 120);
  EXPECT_EQ(db->effective_chain_time(*pm, 110).value(), 120);
  EXPECT_EQ(db->parent_max_timestamp(child({vid(1), vid(2)}, 110)).value(), 120);
  EXPECT_EQ(db->parent_max_timestamp(child({vid(9)}, 77)).value(), 77);

  struct Case {
    const char* name;
    std::vector<TxId> parents;
    Timestamp ts;
    bool allowance;
    std::vector<Action> actions;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"median of 100 and 201 is 150", {vid(1), vid(3)}, 149, false, {},
       "vertex timestamp 149 violates monotonicity: must be >= parent median 150"},
      {"far below the median", {vid(1), vid(3)}, -1000, false, {},
       "vertex timestamp -1000 violates monotonicity: must be >= parent median 150"},
      {"+300 admitted", {vid(3)}, 501, false, {}, ""},
      {"+301 refused", {vid(3)}, 502, false, {},
       "vertex timestamp 502 too far in future: parent_max=201, max_skew=300s"},
      {"heartbeat +14400", {vid(3)}, 201 + 14400, true, {heartbeat()}, ""},
      {"heartbeat +14401", {vid(3)}, 201 + 14401, true, {heartbeat()},
       "vertex timestamp 14602 too far in future: parent_max=201, max_skew=14400s"},
      {"heartbeat without the allowance", {vid(3)}, 201 + 301, false, {heartbeat()},
       "vertex timestamp 502 too far in future: parent_max=201, max_skew=300s"},
      {"mixed actions are no heartbeat", {vid(3)}, 201 + 301, true, {heartbeat(), Action()},
       "vertex timestamp 502 too far in future: parent_max=201, max_skew=300s"},
      {"none stored", {vid(8), vid(9)}, -5, false, {}, ""},
  };
  for (const auto& c : cases) {
    auto r = validate_vertex_timestamp(*db, child(c.parents, c.ts, c.actions), c.allowance);
    EXPECT_EQ(r ? "" : err(r.error()), c.want) << c.name;
  }
  // Behind parent_max by more than the skew, with the median at or below it.
  ASSERT_TRUE(db->put_vertex(vertex(4, {}, 1000)));
  ASSERT_TRUE(db->put_vertex(vertex(5, {}, 0)));
  ASSERT_TRUE(db->put_vertex(vertex(6, {}, 0)));
  auto behind = validate_vertex_timestamp(*db, child({vid(4), vid(5), vid(6)}, 699), false);
  EXPECT_EQ(err(behind.error()), "vertex timestamp 699 too far behind parent_max=1000, max_backward_skew=300s");

  // After genesis a missing past-drift bound refuses every vertex with stored parents.
  ASSERT_TRUE(db->put_meta("genesis_params_root", Bytes(32, 1)));
  ASSERT_TRUE(db->put_meta("max_future_skew_seconds", Bytes{44, 1, 0, 0}));
  EXPECT_EQ(err(validate_vertex_timestamp(*db, child({vid(1)}, 100), false).error()),
            "storage error: sealed admission band `max_past_drift_seconds`: missing after genesis initialization");
  EXPECT_TRUE(validate_vertex_timestamp(*db, child({vid(9)}, 100), false));
}

TEST(StateDbChainTime, CapHeartbeatsAndAllowance) {
  EXPECT_TRUE(check_vertex_timestamp_cap(32503680000));
  for (Timestamp bad : {Timestamp{32503680001}, Timestamp{-1}})
    EXPECT_EQ(err(check_vertex_timestamp_cap(bad).error()),
              "vertex timestamp " + std::to_string(bad) + " too far in future: parent_max=0, max_skew=32503680000s");
  std::vector<Action> none;
  EXPECT_FALSE(is_heartbeat_clock_vertex(none));
  std::vector<Action> hb = {heartbeat(), heartbeat()};
  EXPECT_TRUE(is_heartbeat_clock_vertex(hb));
  std::vector<Action> other = {heartbeat("heartbeats")};
  EXPECT_FALSE(is_heartbeat_clock_vertex(other));

  TempDir tmp;
  auto db = open_ok(tmp.path);
  EXPECT_TRUE(heartbeat_allowance(*db, child({}, 0, hb)).value());
  EXPECT_FALSE(heartbeat_allowance(*db, child({}, 0, {Action()})).value());
  ASSERT_TRUE(db->put_meta("reserved_activation_ts_42_claim", v("\"heartbeat_rail_v1\"")));
  ASSERT_TRUE(db->put_meta("reserved_activation_ts_42", v("50")));
  EXPECT_TRUE(heartbeat_allowance(*db, child({}, 0, hb)).value());  // mark 0: rail not yet active
  ASSERT_TRUE(db->raise_chain_time_high_water(50));
  EXPECT_FALSE(heartbeat_allowance(*db, child({}, 0, hb)).value());
}

}  // namespace
}  // namespace tesmir::state

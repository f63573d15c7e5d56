// The inbound loop's reads of its store after a failure: a back-fill vertex whose presence the
// store cannot read is not counted fresh, so the outstanding request times out and is asked
// again, where counted fresh a failing store would keep it open with every batch a peer sends;
// and whatever serving the peers meets of a failing store is the store's health.
#include <gtest/gtest.h>

#include <functional>

#include "core/clock.hpp"
#include "core/transaction_record.hpp"
#include "dag/vertex.hpp"
#include "node/inbound_loop.hpp"
#include "node/vertex_origins.hpp"
#include "p2p/rejection_budget.hpp"
#include "state/db.hpp"
#include "state/db_test_util.hpp"
#include "state/store_health.hpp"

namespace tesmir::node::test {
namespace {
namespace store_fault_recovery_inbound_cases {

using namespace std::chrono_literals;

constexpr std::int64_t kAt = 1789040100;

// A transaction told apart by its time, under the id its wire form carries; at difficulty 0
// every witness meets the pre-check.
Transaction numbered_tx(std::uint8_t n) {
  Transaction tx;
  tx.timestamp = kAt + n;
  tx.tx_id = tx.compute_tx_id();
  return tx;
}
TxId numbered(std::uint8_t n) { return numbered_tx(n).tx_id; }

TEST(StoreFaultRecoveryInbound, ABackfillVertexTheStoreCannotLookUpKeepsNoRequestAlive) {
  state::dbtest::TempDir tmp;
  auto db = state::dbtest::open_ok(tmp.path);
  ASSERT_TRUE(db->put_vertex(dag::applied_vertex(numbered_tx(1), 0, kAt, Bytes32{}, std::nullopt)));
  ASSERT_TRUE(db->add_dag_tip(numbered(1)));
  FixedClock clock{kAt};
  InboundCore core(*db, std::make_shared<VertexOrigins>(), std::make_shared<p2p::RejectionBudget>(),
                   InboundSettings{0, 300, true, std::make_shared<LogBudget>(LogBudgetSettings{})}, clock);
  const auto now = std::chrono::steady_clock::now();
  (void)core.on_item(p2p::InboundGossip{std::nullopt, p2p::SyncTips{{numbered(1), numbered(2)}}, {}, false}, now);
  ASSERT_TRUE(core.sync_requested());
  ASSERT_EQ(core.sync_timeout_at(), now + 5s);

  p2p::BackfillBatch batch;
  batch.vertices = {encode_transaction_wire(numbered_tx(50))};
  const TxId fresh = numbered(50);
  const Bytes key(fresh.bytes.begin(), fresh.bytes.end());
  db->set_store_fault(state::StoreFault({}, [&](state::Tree t, state::ByteView k) -> std::optional<std::string> {
    if (t == state::Tree::vertices && std::ranges::equal(k, key)) return std::string("injected local store fault");
    return std::nullopt;
  }));
  auto unread = core.on_item(p2p::InboundGossip{std::nullopt, batch, {}, false}, now + 2s);
  db->set_store_fault({});
  std::size_t forwarded = 0;
  for (const auto& a : unread) forwarded += std::holds_alternative<ForwardTx>(a);
  EXPECT_EQ(forwarded, 1u) << "the vertex goes on to the apply loop, which meets the failure as its own";
  EXPECT_EQ(core.sync_timeout_at(), now + 5s);

  (void)core.on_item(p2p::InboundGossip{std::nullopt, batch, {}, false}, now + 3s);
  EXPECT_EQ(core.sync_timeout_at(), now + 8s) << "read as absent once the store answers, it is fresh";
}

// What the node serves its peers reads its store too: a failure met there is the store's health,
// once a serve (begun with the first, counted after), said by the health's one line, and with
// the store's text kept from the health's answer.
TEST(StoreFaultRecoveryInbound, AFailureMetWhileServingPeersIsTheStoresHealth) {
  state::dbtest::TempDir tmp;
  auto db = state::dbtest::open_ok(tmp.path);
  ASSERT_TRUE(db->put_vertex(dag::applied_vertex(numbered_tx(1), 0, kAt, Bytes32{}, std::nullopt)));
  ASSERT_TRUE(db->add_dag_tip(numbered(1)));
  db->store_health().set_local_paths({tmp.path.string()});
  FixedClock clock{kAt};
  InboundCore core(*db, std::make_shared<VertexOrigins>(), std::make_shared<p2p::RejectionBudget>(),
                   InboundSettings{0, 300, true, std::make_shared<LogBudget>(LogBudgetSettings{})}, clock);
  const auto now = std::chrono::steady_clock::now();
  const auto item = [&](p2p::P2pMessage m) {
    return [&core, now, m = std::move(m)] { (void)core.on_item(p2p::InboundGossip{std::nullopt, m, {}, false}, now); };
  };
  p2p::BackfillBatch batch;
  batch.vertices = {encode_transaction_wire(numbered_tx(50))};
  const struct {
    const char* what;
    std::function<void()> serve;
  } rows[] = {
      {"a vertex request", item(p2p::RequestVertex{numbered(1)})},
      {"a tips request", item(p2p::RequestTips{})},
      {"a tip announcement", item(p2p::SyncTips{{numbered(1), numbered(2)}})},
      {"a back-fill request", item(p2p::BackfillRequest{{}})},
      {"a back-fill batch", item(batch)},
      {"this node's tip announcement", [&] { (void)core.on_tip_announce(); }},
      {"a sync timeout", [&] { (void)core.on_sync_timeout(); }},
  };
  const std::string text = "IO error: While pread offset 0 len 9: " + tmp.path.string() + "/000042.sst: Input/output error";
  state::dbtest::LogCapture logs;
  db->set_store_fault(state::StoreFault({}, [&](state::Tree, state::ByteView) -> std::optional<std::string> { return text; }));
  std::uint64_t failures = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    row.serve();
    const state::StoreFaultFigures f = db->store_health().figures();
    EXPECT_TRUE(f.failing);
    EXPECT_EQ(f.where, "peer");
    EXPECT_EQ(f.failures, ++failures);
    EXPECT_EQ(f.last_error.find(tmp.path.string()), std::string::npos) << f.last_error;
  }
  db->set_store_fault({});
  EXPECT_EQ(db->store_health().figures().faults, 1u);
  std::size_t began = 0;
  for (const auto& line : logs.lines()) began += line.find("this node's store is failing") != std::string::npos;
  EXPECT_EQ(began, 1u);
}

}  // namespace store_fault_recovery_inbound_cases
}  // namespace
}  // namespace tesmir::node::test

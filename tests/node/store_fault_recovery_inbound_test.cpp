// The inbound loop's reads of its store after a failure: a back-fill vertex whose presence the
// store cannot read is not counted fresh, so the outstanding request times out and is asked
// again, where counted fresh a failing store would keep it open with every batch a peer sends.
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/transaction_record.hpp"
#include "dag/vertex.hpp"
#include "node/inbound_loop.hpp"
#include "node/vertex_origins.hpp"
#include "p2p/rejection_budget.hpp"
#include "state/db.hpp"
#include "state/db_test_util.hpp"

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

}  // namespace store_fault_recovery_inbound_cases
}  // namespace
}  // namespace tesmir::node::test

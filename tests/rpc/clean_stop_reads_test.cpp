// The whole-state reads at the node's stop: every RPC read that walks all accounts, all
// vertices or all locks on the blocking pool or its low-priority lane (threads the stop waits
// for) looks at the server's stop at every row of its walk and, once it is raised, fails at
// the next row with the store's kind of -32603; with no stop raised the same read walks every
// row and answers.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <string>

#include "rpc/bodies/node_chain.hpp"
#include "rpc/bodies/reads_methods.hpp"
#include "rpc/bodies/timelock_reads.hpp"
#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"
#include "rpc/reads_fixture.hpp"
#include "state/db_trees.hpp"

namespace tesmir::rpc::test {
namespace {
namespace clean_stop_reads_cases {

constexpr std::uint32_t kRows = 300;
constexpr std::size_t kAt = 30;

AccountId nth_account(std::uint32_t i) {
  AccountId id = filled_id(0x31);
  for (int b = 0; b < 4; ++b) id.bytes[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
  return id;
}

class CleanStopReads : public ReadsDb {
 protected:
  void SetUp() override {
    ReadsDb::SetUp();
    server->db = std::shared_ptr<state::StateDb>(db.get(), [](state::StateDb*) {});
    server->stop = &stop;
    register_reads(reg);
    register_node_chain(reg);
    register_timelock_reads(reg);
    committed([&] {
      for (std::uint32_t i = 0; i < kRows; ++i) {
        records::Account a;
        a.account_id = nth_account(i);
        a.balance = 1;
        a.auth_policy = auth_policy::SingleSig{Bytes(8, 0x31)};
        ASSERT_TRUE(db->put_account(a));
        Transaction tx;
        tx.tx_id.bytes = nth_account(i).bytes;
        tx.timestamp = 1'789'040'100 + i;
        tx.from = filled_id(0x77);
        ASSERT_TRUE(db->put_vertex(dag::applied_vertex(tx, i, tx.timestamp, Bytes32{}, std::nullopt)));
        records::TimeLockContract c;
        c.id.bytes = nth_account(i).bytes;
        c.sender = nth_account(i);
        c.recipient_account_id = filled_id(0x99);
        c.amount = 1;
        ASSERT_TRUE(state::put_timelock(*db, c));
      }
      TxId tip;
      tip.bytes = nth_account(kRows - 1).bytes;
      ASSERT_TRUE(db->add_dag_tip(tip));
    });
  }
  // The answer of `method`, with the stop raised as the store hands its walk the `at`-th row
  // of `tree`; `reads` is how many rows of it the store handed out.
  std::string call_stopped_at(std::string_view method, std::string_view params, state::Tree tree, std::size_t at,
                              std::size_t* reads) {
    stop = false;
    auto seen = std::make_shared<std::atomic<std::size_t>>(0);
    db->set_store_fault(state::StoreFault({}, [this, seen, tree, at](state::Tree t, state::ByteView) -> std::optional<std::string> {
      if (t == tree && ++*seen == at) stop = true;
      return std::nullopt;
    }));
    const RegisteredMethod* m = reg.find(method);
    EXPECT_NE(m, nullptr) << method;
    const std::string answer = m ? call_blocking(server, *m, "1", params).text : std::string();
    db->set_store_fault(state::StoreFault());
    *reads = seen->load();
    return answer;
  }

  std::atomic<bool> stop{false};
  std::shared_ptr<RpcServer> server = std::make_shared<RpcServer>();
  MethodRegistry reg;
};

TEST_F(CleanStopReads, EachWholeStateReadEndsAtTheRowAfterTheStop) {
  const std::string someone = "[\"" + filled_id(0x77).to_b58() + "\"]";
  const struct {
    const char* method;
    std::string params;
    state::Tree tree;
  } reads[] = {
      {"tesmir_listAccounts", "[]", state::Tree::accounts},
      {"tesmir_verifySupplyInvariant", "[]", state::Tree::accounts},
      {"tesmir_getChainStats", "[]", state::Tree::accounts},
      {"tesmir_getStateRoot", "[]", state::Tree::vertices},
      {"tesmir_getRecentTransactions", "[10]", state::Tree::vertices},
      {"tesmir_getRecentTransactionsDetailed", "[10]", state::Tree::vertices},
      {"tesmir_getGenesisVertexRoot", "[]", state::Tree::vertices},
      {"tesmir_getIncomingTransfers", someone, state::Tree::vertices},
      {"tesmir_getOutgoingTransfers", someone, state::Tree::vertices},
      {"tesmir_getLockStats", "[]", state::Tree::timelocks},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.method);
    std::size_t read = 0;
    const std::string cut = call_stopped_at(r.method, r.params, r.tree, kAt, &read);
    EXPECT_EQ(cut, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"storage error: the node began to stop )"
                   R"(before the read finished"}})");
    EXPECT_LE(read, kAt + 1);
    // No stop: the read walks every row and answers.
    const std::string whole =
        call_stopped_at(r.method, r.params, r.tree, std::numeric_limits<std::size_t>::max(), &read);
    EXPECT_NE(whole.find(R"("result":)"), std::string::npos) << whole.substr(0, 300);
    EXPECT_GE(read, std::size_t{kRows});
  }
}

}  // namespace clean_stop_reads_cases
}  // namespace
}  // namespace tesmir::rpc::test

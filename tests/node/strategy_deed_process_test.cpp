// A native reference strategy through the running node on 127.0.0.1: the plain 229 that funds
// the deed under the mandate's digest and three daily 231 commands go over RPC and are
// applied; the node is stopped and started again, and a fourth command applies on the
// strategy the loader reads back after the restart. The commands are built on a scratch copy
// of the data directory, each on the one before, as the node will apply them.
#include <gtest/gtest.h>

#include "core/actions/deeds.hpp"
#include "native_strategy/strategy_fixture.hpp"
#include "node/dev_transfer.hpp"
#include "node/process.hpp"
#include "state/families/deeds/deeds.hpp"
#include "state/sealed_authority.hpp"
#include "state/stores/deeds/strategies.hpp"

namespace tesmir::node::test {
namespace {
namespace strategy_deed_process_cases {

namespace ns = native_strategy;
using namespace std::chrono_literals;
constexpr std::int64_t kGenesis = 1789040036;
// Every later time is an offset from this one: the four commands are stamped 2, 4, 6 and 8 seconds
// after it, and the two nodes that receive them start at 30 and 60 seconds.
constexpr std::int64_t kFundAt = kGenesis + 60;

TEST(StrategyHostProcess, DaysOverRpcAndAfterARestart) {
  TempDir tmp("native-strategy");
  const auto data = tmp.path / "data";
  const auto scratch = tmp.path / "scratch";
  {
    // This run only creates the chain; its scope closes before the directory is copied, so the
    // copy is taken with no node running on it.
    OfflineRpcNode boot(data, kGenesis + 30, "strategy-token");
    ASSERT_TRUE(boot.ready()) << boot.child->out << boot.child->err;
  }
  // Both directories start from the same chain state. The transactions are applied to the copy
  // while they are built, so the original still has them all to apply over RPC.
  std::filesystem::copy(data, scratch, std::filesystem::copy_options::recursive);
  ns::testing::StrategyFixture f;
  std::vector<Transaction> txs;
  {
    Opened o = open(scratch);
    ASSERT_GE(o.keys.size(), 3u);
    const Bytes32 chain = state::committed_chain_identity(*o.db).value();
    f.chain = chain;
    f.grantor = o.keys[0].id.bytes;
    f.beneficiary = o.keys[1].id.bytes;
    f.binding_at = kFundAt;
    const NativeQvDeedFunding funding{o.keys[1].id, 1'000'000, f.maturity, f.mandate_digest()};
    // The mandate digest is computed after the chain, parties and binding time are set on the
    // fixture.
    txs.push_back(sign_actions_on(*o.db, *o.engine, o.keys[0], {Action(NativeQvDeedFund{funding})}, kFundAt));
    ASSERT_TRUE(engine::apply_transaction(*o.engine, txs.back()));
    // The funding transaction's id is the deed's id, which each command and strategy lookup below
    // needs.
    f.deed = txs.back().tx_id.bytes;
    for (std::uint64_t day = 1; day <= 4; ++day) {
      const auto fd = engine::load_strategy_deed_funding(*o.db, chain, f.deed).value();
      auto committed =
          state::load_committed_strategy(*o.db, ns::StrategyIdentity{chain, f.deed}, fd.binding, fd.execution);
      // Two layers: an error means the load failed, while an empty optional means no strategy is
      // stored yet, as on day 1, which then starts from revision 0 and a default digest.
      ASSERT_TRUE(committed) << committed.error().message();
      const std::uint64_t revision = *committed ? (*committed)->snapshot.revision : 0;
      const Bytes32 digest = *committed ? (*committed)->state_digest : Bytes32{};
      // The command names the revision and digest it follows, so it can only be built after the
      // previous day's has been applied to the copy.
      const ns::ObservationCommand command{
          1,
          f.deed,
          revision,
          digest,
          f.mandate(),
          ns::observation_operation::Midnight{
              f.recipe(), ns::testing::evidence(f, day, ns::testing::rising_prices(day), f.close_of(day) + 60)}};
      const Action record(NativeReferenceStrategyRecord{*ns::encode_observation_command(command)});
      // Signers rotate: with three keys, days 1 to 4 use keys 1, 2, 0 and 1, so day 2 is signed by
      // neither grantor nor beneficiary.
      txs.push_back(sign_actions_on(*o.db, *o.engine, o.keys[day % o.keys.size()], {record},
                                    kFundAt + 2 * static_cast<std::int64_t>(day)));
      auto applied = engine::apply_transaction(*o.engine, txs.back());
      ASSERT_TRUE(applied) << applied.error().message();
    }
  }
  const auto send_all = [](OfflineRpcNode& node, std::span<const Transaction> batch) {
    for (const Transaction& tx : batch) {
      ASSERT_EQ(node.send(hex_of(tx)), accepted(tx));
      // Waits for each transaction to be applied before sending the next, which builds on its
      // result.
      ASSERT_TRUE(node.child->wait_for_output("applied transaction tx_id=" + crypto::hex_encode(tx.tx_id.bytes), 120s))
          << node.child->out;
    }
  };
  {
    OfflineRpcNode node(data, kFundAt + 30, "strategy-token");
    ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
    // The funding and days 1 to 3; day 4 is kept for the restarted node.
    send_all(node, std::span<const Transaction>(txs).first(4));
  }
  {
    OfflineRpcNode node(data, kFundAt + 60, "strategy-token");
    ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
    send_all(node, std::span<const Transaction>(txs).last(1));
  }
  Opened o = open(data);
  const Bytes32 chain = state::committed_chain_identity(*o.db).value();
  const auto fd = engine::load_strategy_deed_funding(*o.db, chain, f.deed).value();
  auto committed = state::load_committed_strategy(*o.db, ns::StrategyIdentity{chain, f.deed}, fd.binding, fd.execution);
  ASSERT_TRUE(committed && *committed) << (committed ? "absent" : committed.error().message());
  // Five transactions but four revisions: the funding adds none.
  EXPECT_EQ((*committed)->snapshot.revision, 4u);
  EXPECT_EQ((*committed)->snapshot.market.next_sequence, 4u);
}

}  // namespace strategy_deed_process_cases
}  // namespace
}  // namespace tesmir::node::test

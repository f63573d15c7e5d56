// An investment portfolio book opened through the running node: a development account's
// signed 227 OpenBook goes over RPC on 127.0.0.1 and is applied; the same request on the exit
// verb is refused at submission. The stored book is then read back from the closed data
// directory.
#include <gtest/gtest.h>

#include "core/actions/deeds.hpp"
#include "investment/portfolio.hpp"
#include "node/dev_transfer.hpp"
#include "node/process.hpp"
#include "state/sealed_authority.hpp"
#include "state/stores/deeds/portfolio_books.hpp"

namespace tesmir::node::test {
namespace {
namespace portfolio_process_cases {

using namespace std::chrono_literals;
constexpr std::int64_t kGenesis = 1789040036;
constexpr std::int64_t kOpenAt = kGenesis + 60;

TEST(PortfolioVerbProcess, OpenBookOverRpcIsAppliedAndStored) {
  TempDir tmp("portfolio-book");
  const auto data = tmp.path / "data";
  {
    OfflineRpcNode boot(data, kGenesis + 30, "portfolio-token");  // the first start seals the development genesis
    ASSERT_TRUE(boot.ready()) << boot.child->out << boot.child->err;
  }
  Bytes32 book{};
  book.fill(0xB0);
  Transaction open_tx, wrong_tx;
  PortfolioId identity;
  {
    Opened o = open(data);
    ASSERT_GE(o.keys.size(), 1u);
    identity = PortfolioId{state::committed_chain_identity(*o.db).value(), book};
    PortfolioRequest r;
    r.version = 1;
    r.identity = identity;
    r.command = portfolio_command::OpenBook{};
    open_tx = sign_actions_on(*o.db, *o.engine, o.keys[0], {Action(AnchorPortfolioExecute{r})}, kOpenAt);
    wrong_tx = sign_actions_on(*o.db, *o.engine, o.keys[0], {Action(AnchorPortfolioExit{r})}, kOpenAt);
  }
  {
    OfflineRpcNode node(data, kOpenAt + 30, "portfolio-token");
    ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
    const std::string refused = node.send(hex_of(wrong_tx));
    EXPECT_NE(refused.find("portfolio command uses the wrong execution/exit carrier"), std::string::npos) << refused;
    EXPECT_EQ(node.send(hex_of(open_tx)), accepted(open_tx));
    ASSERT_TRUE(node.child->wait_for_output("applied transaction tx_id=" + crypto::hex_encode(open_tx.tx_id.bytes), 120s))
        << node.child->out;
  }
  Opened o = open(data);
  auto committed = state::load_committed_portfolio(*o.db, identity);
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(committed->revision, 1u);
  EXPECT_EQ(committed->snapshot.last_execution_id, open_tx.tx_id.bytes);
  EXPECT_TRUE(committed->snapshot.strategies.empty());
}

}  // namespace portfolio_process_cases
}  // namespace
}  // namespace tesmir::node::test

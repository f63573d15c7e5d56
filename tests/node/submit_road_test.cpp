// The road of a wallet's transfer through the running node: signed and mined by the test,
// sent with tesmir_sendTransaction over HTTP on 127.0.0.1, applied by the apply loop, kept
// across a restart, refused when sent again, and refused while the frontier is stalled.
#include <gtest/gtest.h>

#include "node/dev_transfer.hpp"
#include "node/process.hpp"
#include "state/db.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kRoadGenesis = 1789040036;
const std::string kRoadToken = "road-token";

struct RunningNode : OfflineRpcNode {
  RunningNode(const std::filesystem::path& data, std::int64_t clock) : OfflineRpcNode(data, clock, kRoadToken) {}
};

TEST(SubmitRoad, TransferOverHttpIsAppliedKeptAndNotTakenTwice) {
  TempDir tmp("submit-road");
  const auto data = tmp.path / "data";
  {
    RunningNode boot(data, kRoadGenesis + 30);  // the first start seals the development genesis
    ASSERT_TRUE(boot.ready()) << boot.child->out << boot.child->err;
  }
  const SignedTransfer s = sign_transfer(data, kRoadGenesis + 60);
  ASSERT_FALSE(s.hex.empty());
  const std::string& id = s.id;
  const std::string accepted = R"({"jsonrpc":"2.0","id":1,"result":")" + id + R"("})";
  {
    RunningNode node(data, kRoadGenesis + 90);
    ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
    EXPECT_EQ(node.send(s.hex), accepted);
    EXPECT_TRUE(node.child->wait_for_output("applied transaction tx_id=" + id, 120s)) << node.child->out;
  }
  {
    RunningNode again(data, kRoadGenesis + 100);
    ASSERT_TRUE(again.ready()) << again.child->out << again.child->err;
    const std::string resent = again.send(s.hex);
    EXPECT_NE(resent.find(R"("code":-32003,"message":"invalid nonce: expected )" + std::to_string(s.tx.nonce + 1)),
              std::string::npos)
        << resent;
  }
  {
    auto db = state::StateDb::open(data);
    ASSERT_TRUE(db);
    EXPECT_TRUE((*db)->get_vertex(s.tx.tx_id).value().has_value());
    EXPECT_EQ((*db)->get_account(s.to).value()->balance, s.to_balance_before + 12'345);
  }
  {
    // The newest tip is the transfer, dated genesis + 60: a clock 301 s and more past it.
    RunningNode stalled(data, kRoadGenesis + 60 + 301);
    ASSERT_TRUE(stalled.ready()) << stalled.child->out << stalled.child->err;
    const std::string refused = stalled.send(s.hex);
    EXPECT_NE(refused.find(R"("code":-32003,"message":"feature not active: node frontier is stalled ()"),
              std::string::npos)
        << refused;
    EXPECT_NE(refused.find("s behind); nothing was submitted"), std::string::npos) << refused;
  }
}

}  // namespace
}  // namespace tesmir::node::test

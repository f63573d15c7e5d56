// A native QV cash deed through the running node: one development account funds a deed for
// another with a signed 229 sent over RPC on 127.0.0.1, and once the node's clock has passed
// the maturity the beneficiary's signed 230 redeems it. The stored pair is then read back
// from the closed data directory and its digest recomputed outside the node.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "core/actions/deeds.hpp"
#include "native_qv_cash/cash.hpp"
#include "node/dev_transfer.hpp"
#include "node/process.hpp"
#include "state/sealed_authority.hpp"
#include "state/stores/deeds/cash_deeds.hpp"
#include "support/b3sum.hpp"

namespace tesmir::node::test {
namespace {
namespace cash_deed_process_cases {

using namespace std::chrono_literals;
constexpr std::int64_t kGenesis = 1789040036;
constexpr std::int64_t kFundAt = kGenesis + 60;
constexpr std::int64_t kMaturity = kGenesis + 200;
constexpr Balance kAmount = 1'000'000;
const std::string kToken = "deed-token";

struct RunningNode : OfflineRpcNode {
  RunningNode(const std::filesystem::path& data, std::int64_t clock) : OfflineRpcNode(data, clock, kToken) {}
};

struct Opened {
  std::shared_ptr<state::StateDb> db;
  std::optional<engine::StateEngine> engine;
  std::vector<engine::testing::DevKey> keys;
  Bytes32 chain{};
};

Opened open(const std::filesystem::path& data) {
  Opened o;
  auto db = state::StateDb::open(data);
  EXPECT_TRUE(db) << (db ? "" : db.error().message());
  if (!db) return o;
  o.db = std::shared_ptr<state::StateDb>(std::move(*db));
  o.engine = open_engine(o.db);
  o.keys = engine::testing::dev_keys(*o.db, 100'000'000);
  o.chain = state::committed_chain_identity(*o.db).value();
  return o;
}

// `action` from `from` on the stored tips, mined and signed as admission asks; its wire hex.
std::string signed_hex(Opened& o, const engine::testing::DevKey& from, Action action, Timestamp ts, TxId* id) {
  const Transaction tx = sign_actions_on(*o.db, *o.engine, from, {std::move(action)}, ts);
  *id = tx.tx_id;
  return crypto::hex_encode(encode_transaction_wire(tx));
}

std::string b3sum(std::string_view tag, const Bytes& bytes) { return ::tesmir::test::b3sum_tagged(tag, bytes); }

std::string accepted(const TxId& id) {
  return R"({"jsonrpc":"2.0","id":1,"result":")" + crypto::hex_encode(id.bytes) + R"("})";
}

TEST(NativeQvDeedProcess, FundedOverRpcAndRedeemedByTheBeneficiaryAtMaturity) {
  TempDir tmp("native-qv-deed");
  const auto data = tmp.path / "data";
  {
    RunningNode boot(data, kGenesis + 30);  // the first start seals the development genesis
    ASSERT_TRUE(boot.ready()) << boot.child->out << boot.child->err;
  }
  TxId deed{};
  std::string fund_hex;
  Balance grantor_before = 0, beneficiary_before = 0;
  {
    Opened o = open(data);
    ASSERT_GE(o.keys.size(), 2u);
    grantor_before = o.db->get_account(o.keys[0].id).value()->balance;
    beneficiary_before = o.db->get_account(o.keys[1].id).value()->balance;
    Bytes32 commitment{};
    commitment.fill(0x5C);
    fund_hex = signed_hex(
        o, o.keys[0], Action(NativeQvDeedFund{NativeQvDeedFunding{o.keys[1].id, kAmount, kMaturity, commitment}}),
        kFundAt, &deed);
  }
  {
    RunningNode node(data, kFundAt + 30);
    ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
    EXPECT_EQ(node.send(fund_hex), accepted(deed));
    ASSERT_TRUE(node.child->wait_for_output("applied transaction tx_id=" + crypto::hex_encode(deed.bytes), 120s))
        << node.child->out;
  }
  TxId redemption{};
  std::string redeem_hex;
  {
    Opened o = open(data);
    EXPECT_EQ(o.db->get_account(o.keys[0].id).value()->balance, grantor_before - kAmount);
    auto funded = state::load_committed_native_deed(*o.db, native_qv_cash::Identity{o.chain, deed.bytes});
    ASSERT_TRUE(funded && *funded) << (funded ? "no deed" : funded.error().message());
    EXPECT_EQ((*funded)->reserve, kAmount);
    redeem_hex = signed_hex(
        o, o.keys[1],
        Action(NativeQvDeedRedeem{NativeQvDeedRedemption{deed.bytes, 1, (*funded)->snapshot_digest}}), kMaturity,
        &redemption);
  }
  {
    // The node's clock has moved past the maturity.
    RunningNode node(data, kMaturity + 10);
    ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
    EXPECT_EQ(node.send(redeem_hex), accepted(redemption));
    ASSERT_TRUE(
        node.child->wait_for_output("applied transaction tx_id=" + crypto::hex_encode(redemption.bytes), 120s))
        << node.child->out;
  }
  Opened o = open(data);
  EXPECT_EQ(o.db->get_account(o.keys[1].id).value()->balance, beneficiary_before + kAmount);
  std::string pair;
  for (const Bytes32& id : {o.chain, deed.bytes}) {
    if (!pair.empty()) pair += ':';
    pair += crypto::hex_encode(id);
  }
  auto snapshot = o.db->get_meta("native_qv_deed:v1:" + pair);
  auto reserve = o.db->get_meta("reserve_1:native_qv_deed:v1:" + pair);
  ASSERT_TRUE(snapshot && *snapshot && reserve && *reserve);
  EXPECT_EQ(**reserve, Bytes(16, 0));
  auto redeemed = state::load_committed_native_deed(*o.db, native_qv_cash::Identity{o.chain, deed.bytes});
  ASSERT_TRUE(redeemed && *redeemed);
  EXPECT_EQ((*redeemed)->ledger.revision(), 2u);
  EXPECT_EQ(crypto::hex_encode((*redeemed)->snapshot_digest), b3sum("tesmir:native-qv-deed:snapshot:v1", **snapshot));
}

}  // namespace cash_deed_process_cases
}  // namespace
}  // namespace tesmir::node::test

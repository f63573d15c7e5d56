// The settlement reads of the running node, as a wallet sees them over RPC on 127.0.0.1: a
// native QV cash deed read before it exists, once funded by a signed 229 and once the
// beneficiary's signed 230 has redeemed it at maturity, the redemption built on the digest
// the read answered; and an investment portfolio book opened by a signed 227 and read back as
// committed, beside the deed limits of the chain. Each digest is recomputed outside the node
// from the bytes the answer carries.
#include <gtest/gtest.h>

#include "core/actions/deeds.hpp"
#include "core/json/json.hpp"
#include "investment/portfolio.hpp"
#include "node/dev_transfer.hpp"
#include "node/process.hpp"
#include "state/sealed_authority.hpp"
#include "state/stores/deeds/cash_deeds.hpp"
#include "state/stores/deeds/portfolio_books.hpp"
#include "support/b3sum.hpp"

namespace tesmir::node::test {
namespace {
namespace rpc_deeds_process_cases {

using namespace std::chrono_literals;
constexpr std::int64_t kGenesis = 1789040036;
constexpr std::int64_t kFundAt = kGenesis + 60;
constexpr std::int64_t kMaturity = kGenesis + 200;
constexpr Balance kAmount = 1'000'000;
const std::string kAmountText = "1000000";
const std::string kToken = "deeds-read-token";

std::string read_call(OfflineRpcNode& node, std::string_view method, const Bytes32& id) {
  return rpc_read(node.port, R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + R"(","params":[")" +
                                 crypto::hex_encode(id) + R"("]})");
}

// The answer's result, or nothing (with the answer shown) when it has none.
std::optional<json::Value> result_of(const std::string& answer) {
  auto a = json::parse(answer);
  if (!a || !a->find("result")) {
    ADD_FAILURE() << answer;
    return std::nullopt;
  }
  return *a->find("result");
}

std::string text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : "<" + std::string(key) + " missing>";
}

// What a wallet checks of a deed view: the digest is the snapshot's own, under its format's tag.
void expect_own_digest(const json::Value& deed) {
  auto snapshot = crypto::hex_decode(text(deed, "snapshot_hex"));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(text(deed, "digest"), ::tesmir::test::b3sum_tagged("tesmir:native-qv-deed:snapshot:v1", *snapshot));
}

TEST(RpcDeedsProcess, AQvDeedReadAtEachStepAndABookAsCommitted) {
  TempDir tmp("rpc-deeds-process");
  const auto data = tmp.path / "data";
  {
    OfflineRpcNode boot(data, kGenesis + 30, kToken);  // the first start seals the development genesis
    ASSERT_TRUE(boot.ready()) << boot.child->out << boot.child->err;
  }
  Bytes32 chain{}, book{};
  book.fill(0xB0);
  AccountId grantor{}, beneficiary{};
  Transaction fund, open_book;
  {
    Opened o = open(data);
    ASSERT_GE(o.keys.size(), 3u);
    chain = state::committed_chain_identity(*o.db).value();
    grantor = o.keys[0].id;
    beneficiary = o.keys[1].id;
    Bytes32 commitment{};
    commitment.fill(0x5C);
    fund = sign_actions_on(
        *o.db, *o.engine, o.keys[0],
        {Action(NativeQvDeedFund{NativeQvDeedFunding{beneficiary, kAmount, kMaturity, commitment}})}, kFundAt);
    PortfolioRequest r;
    r.version = 1;
    r.identity = PortfolioId{chain, book};
    r.command = portfolio_command::OpenBook{};
    open_book = sign_actions_on(*o.db, *o.engine, o.keys[2], {Action(AnchorPortfolioExecute{r})}, kFundAt);
  }
  const Bytes32 deed = fund.tx_id.bytes;
  std::string funded_digest;
  {
    OfflineRpcNode node(data, kFundAt + 30, kToken);
    ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
    EXPECT_EQ(read_call(node, "tesmir_getNativeQvDeed", deed), R"({"jsonrpc":"2.0","id":1,"result":null})");
    EXPECT_EQ(read_call(node, "tesmir_getInvestmentPortfolio", book),
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"settlement book is missing"}})");

    // The limits a deed composed on this chain is held to, read from its committed state.
    const std::string limits = rpc_read(node.port, R"({"jsonrpc":"2.0","id":1,"method":"tesmir_getDeedLimits"})");
    EXPECT_NE(limits.find(R"("deed_max_horizon_secs":31536000,"deed_max_horizon_source":"default")"), std::string::npos)
        << limits;
    EXPECT_NE(limits.find(R"("max_catchup_slots":48,"grace_secs":86400,"max_close_window_secs":43200,"max_attestors":3}})"),
              std::string::npos)
        << limits;

    for (const Transaction* tx : {&fund, &open_book}) {
      EXPECT_EQ(node.send(hex_of(*tx)), accepted(*tx));
      ASSERT_TRUE(node.child->wait_for_output("applied transaction tx_id=" + crypto::hex_encode(tx->tx_id.bytes), 120s))
          << node.child->out;
    }

    auto funded = result_of(read_call(node, "tesmir_getNativeQvDeed", deed));
    ASSERT_TRUE(funded && funded->is_object());
    EXPECT_EQ(funded->find("format_version")->as_u64(), 1u);
    EXPECT_EQ(text(*funded, "chain_domain"), crypto::hex_encode(chain));
    EXPECT_EQ(text(*funded, "deed_id"), crypto::hex_encode(deed));
    EXPECT_EQ(text(*funded, "revision"), "1");
    EXPECT_EQ(text(*funded, "cash_state"), "funded");
    EXPECT_EQ(text(*funded, "grantor"), grantor.to_b58());
    EXPECT_EQ(text(*funded, "beneficiary"), beneficiary.to_b58());
    EXPECT_EQ(text(*funded, "maturity_unix"), std::to_string(kMaturity));
    EXPECT_EQ(text(*funded, "original_principal_velkins"), kAmountText);
    EXPECT_EQ(text(*funded, "principal_cash_velkins"), kAmountText);
    EXPECT_EQ(text(*funded, "realized_cash_velkins"), "0");
    EXPECT_EQ(text(*funded, "reserve_velkins"), kAmountText);
    EXPECT_EQ(text(*funded, "funding_execution_id"), crypto::hex_encode(deed));
    expect_own_digest(*funded);
    funded_digest = text(*funded, "digest");
    // The deed id is read in either case.
    std::string upper = crypto::hex_encode(deed);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(rpc_read(node.port, R"({"jsonrpc":"2.0","id":1,"method":"tesmir_getNativeQvDeed","params":{"deedId":")" +
                                      upper + R"("}})"),
              read_call(node, "tesmir_getNativeQvDeed", deed));

    auto portfolio = result_of(read_call(node, "tesmir_getInvestmentPortfolio", book));
    ASSERT_TRUE(portfolio && portfolio->is_object());
    EXPECT_EQ(text(*portfolio, "book_id"), crypto::hex_encode(book));
    EXPECT_EQ(text(*portfolio, "revision"), "1");
    EXPECT_EQ(text(*portfolio, "last_execution_id"), crypto::hex_encode(open_book.tx_id.bytes));
    // The snapshot as the committed record holds it, and the digest is that record's.
    const std::string record = R"({"version":1,"portfolio":)" + text(*portfolio, "snapshot_json") + "}";
    EXPECT_EQ(text(*portfolio, "digest"), crypto::hex_encode(investment::portfolio_record_digest(record)));
    auto inner = json::parse(text(*portfolio, "snapshot_json"));
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->find("revision")->as_u64(), 1u);
  }
  Transaction redeem;
  {
    Opened o = open(data);
    auto stored = state::load_committed_native_deed(*o.db, native_qv_cash::Identity{chain, deed});
    ASSERT_TRUE(stored && *stored);
    // The wallet builds its redemption on the digest the read answered.
    EXPECT_EQ(crypto::hex_encode((*stored)->snapshot_digest), funded_digest);
    const auto digest = crypto::hex_decode_array<32>(funded_digest);
    ASSERT_TRUE(digest);
    redeem = sign_actions_on(*o.db, *o.engine, o.keys[1],
                             {Action(NativeQvDeedRedeem{NativeQvDeedRedemption{deed, 1, *digest}})}, kMaturity);
  }
  {
    // The node's clock has moved past the maturity.
    OfflineRpcNode node(data, kMaturity + 10, kToken);
    ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
    auto before = result_of(read_call(node, "tesmir_getNativeQvDeed", deed));
    ASSERT_TRUE(before && before->is_object());
    EXPECT_EQ(text(*before, "digest"), funded_digest);
    EXPECT_EQ(node.send(hex_of(redeem)), accepted(redeem));
    ASSERT_TRUE(node.child->wait_for_output("applied transaction tx_id=" + crypto::hex_encode(redeem.tx_id.bytes), 120s))
        << node.child->out;
    auto redeemed = result_of(read_call(node, "tesmir_getNativeQvDeed", deed));
    ASSERT_TRUE(redeemed && redeemed->is_object());
    EXPECT_EQ(text(*redeemed, "revision"), "2");
    EXPECT_EQ(text(*redeemed, "cash_state"), "redeemed");
    EXPECT_EQ(text(*redeemed, "original_principal_velkins"), kAmountText);
    EXPECT_EQ(text(*redeemed, "principal_cash_velkins"), "0");
    EXPECT_EQ(text(*redeemed, "reserve_velkins"), "0");
    EXPECT_NE(text(*redeemed, "digest"), funded_digest);
    expect_own_digest(*redeemed);
  }
}

}  // namespace rpc_deeds_process_cases
}  // namespace
}  // namespace tesmir::node::test

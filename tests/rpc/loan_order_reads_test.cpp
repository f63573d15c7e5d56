// Charge-offs, friendly and agent loans, TWAP and hedge orders and hedge instruments through
// the method frame, over records written by their stores (or planted where a store would
// never write them: undecodable rows, orders past 64 bits).
#include "core/wire.hpp"
#include "rpc/loan_reads_fixture.hpp"
#include "state/db_trees.hpp"
#include "state/records/groups/agent_group.hpp"
#include "state/records/loans/agent_loan.hpp"
#include "state/records/loans/friendly_loan.hpp"
#include "state/records/loans/loan_events.hpp"
#include "state/stores/governance/registry_records.hpp"
#include "state/stores/loans/loan_records.hpp"

namespace tesmir::rpc::test {
namespace {
namespace loan_order_cases {

using namespace loan_fixture;

std::string hex(const Bytes32& id) { return crypto::hex_encode(id); }
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string numbers(std::uint8_t b) {
  std::string s = "[";
  for (int i = 0; i < 32; ++i) s += (i ? "," : "") + std::to_string(b);
  return s + "]";
}

const std::string kLender = filled_id(0x31).to_b58();

using RpcLoansChargeOffs = LoanReadsDb;
using RpcLoansFriendly = LoanReadsDb;
using RpcLoansAgents = LoanReadsDb;
using RpcLoansTwap = LoanReadsDb;
using RpcLoansHedge = LoanReadsDb;

records::ChargeOffRecord charge_off(std::uint8_t id, ChargeOffReason reason, std::string lender = kLender) {
  records::ChargeOffRecord r;
  r.loan_id = filled(id);
  r.charged_off_amount_qv_velkins = 2'500'000;
  r.reason = std::move(reason);
  r.lender_wallet = std::move(lender);
  r.charged_off_at = 1'789'040'700;
  r.tx_id = std::string(64, 'c');
  return r;
}

TEST_F(RpcLoansChargeOffs, ReasonsIdsAndTheLendersListing) {
  auto other = charge_off(0x02, charge_off_reason::Other{"moved \"abroad\""});
  other.memo = "m";
  other.supporting_evidence = "e";
  committed([&] {
    ASSERT_TRUE(state::put_charge_off(*db, charge_off(0x01, charge_off_reason::BorrowerDeceased{})));
    ASSERT_TRUE(state::put_charge_off(*db, other));
    ASSERT_TRUE(state::put_charge_off(*db, charge_off(0x03, charge_off_reason::EntityDissolved{}, "someone else")));
  });
  plant(state::Tree::charge_offs, filled(0x04), "undecodable");
  const std::string first = R"({"charged_off_amount_qv_velkins":2500000,"charged_off_at":1789040700,"lender_wallet":")" +
                            kLender + R"(","loan_id":)" + numbers(1) +
                            R"(,"memo":null,"reason":"BorrowerDeceased","supporting_evidence":null,"tx_id":")" +
                            std::string(64, 'c') + "\"}";
  const std::string second = R"({"charged_off_amount_qv_velkins":2500000,"charged_off_at":1789040700,"lender_wallet":")" +
                             kLender + R"(","loan_id":)" + numbers(2) +
                             R"(,"memo":"m","reason":{"Other":"moved \"abroad\""},"supporting_evidence":"e","tx_id":")" +
                             std::string(64, 'c') + "\"}";
  EXPECT_EQ(call1("tesmir_getChargeOffById", upper(hex(filled(1)))), result(first));
  EXPECT_EQ(call("tesmir_getChargeOffById", R"({"loanIdHex":")" + hex(filled(2)) + "\"}"), result(second));
  EXPECT_EQ(call1("tesmir_getChargeOffById", hex(filled(9))), result("null"));
  EXPECT_TRUE(call1("tesmir_getChargeOffById", hex(filled(4)))
                  .starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"serialization error: )"));
  EXPECT_EQ(call1("tesmir_getChargeOffById", std::string(62, 'a')),
            error(-32602, "loan_id must be 32 bytes (64 hex chars)"));

  // The undecodable row is left out; the wallet is matched as text.
  EXPECT_EQ(call1("tesmir_getLoanChargeOffs", kLender), result("[" + first + "," + second + "]"));
  EXPECT_EQ(call1("tesmir_getLoanChargeOffs", upper(kLender)), result("[]"));
  fail_reads_of(state::Tree::charge_offs);
  EXPECT_EQ(call1("tesmir_getLoanChargeOffs", kLender), error(-32000, "storage error: the node's store could not be read"));
  EXPECT_EQ(call1("tesmir_getChargeOffById", hex(filled(1))), error(-32000, "storage error: the node's store could not be read"));
}

records::FriendlyLoanRecord friendly(std::uint8_t id, std::string lender, std::optional<std::string> borrower,
                                     std::string status) {
  records::FriendlyLoanRecord f;
  f.loan_id = filled(id);
  f.lender = std::move(lender);
  f.borrower_wallet = std::move(borrower);
  f.status = std::move(status);
  return f;
}

TEST_F(RpcLoansFriendly, BothRolesTheActiveOnesAndOneUnreadableLoanFailingBoth) {
  auto full = friendly(0x01, "W", std::nullopt, "Active");
  full.principal_anchor_cents = 12'345;
  full.memo = "rent";
  full.repayment_anchor_cents = 3;
  committed([&] {
    ASSERT_TRUE(state::put_friendly_loan(*db, full));
    ASSERT_TRUE(state::put_friendly_loan(*db, friendly(0x02, "X", std::string("W"), "active")));
    ASSERT_TRUE(state::put_friendly_loan(*db, friendly(0x03, "X", std::string("Y"), "Active")));
  });
  auto shown = [](std::uint8_t id, std::string_view lender, std::string_view borrower, std::string_view memo,
                  std::string_view principal, std::string_view repayment, std::string_view status) {
    return R"({"base_address_expires_at":0,"base_address_provided_at":null,"base_tx_hash":null,"borrower_email_hash":"",)"
           R"("borrower_wallet":)" + std::string(borrower) +
           R"(,"claim_token":"","created_at":0,"due_at":0,"escrow_velkins":0,"friend_address":null,"grace_days":0,)"
           R"("lender":")" + std::string(lender) + R"(","loan_currency":"","loan_id":)" + numbers(id) +
           R"(,"locked_qv_anchor_rate_cents":0,"memo":)" + std::string(memo) + R"(,"principal_anchor_cents":)" +
           std::string(principal) + R"(,"repayment_anchor_cents":)" + std::string(repayment) +
           R"(,"repayment_base_address":"","servicer":null,"status":")" + std::string(status) +
           R"(","suspended":false,"suspension_reason":null,"suspension_until":null,"term_days":0,"write_off_at":0,)"
           R"("write_off_tx_id":null})";
  };
  const std::string first = shown(1, "W", "null", "\"rent\"", "12345", "3", "Active");
  const std::string second = shown(2, "X", "\"W\"", "null", "0", "null", "active");
  EXPECT_EQ(call1("tesmir_getFriendlyLoan", upper(hex(filled(1)))), result(first));
  EXPECT_EQ(call1("tesmir_getFriendlyLoan", hex(filled(9))), result("null"));
  EXPECT_EQ(call1("tesmir_getFriendlyLoan", "abc"), error(-32602, "Invalid hex"));

  EXPECT_EQ(call1("tesmir_getFriendlyLoansByWallet", "W"), result("[" + first + "," + second + "]"));
  EXPECT_EQ(call1("tesmir_getFriendlyLoansByWallet", "Y"), result("[" + shown(3, "X", "\"Y\"", "null", "0", "null", "Active") + "]"));
  EXPECT_EQ(call1("tesmir_getActiveFriendlyLoans", "W"), result("[" + first + "]"));  // "active" is not "Active"
  EXPECT_EQ(call1("tesmir_getActiveFriendlyLoans", "w"), result("[]"));

  plant(state::Tree::friendly_loans, filled(0x7F), R"({"lender":"Z")");
  for (const char* m : {"tesmir_getFriendlyLoansByWallet", "tesmir_getActiveFriendlyLoans"})
    for (const char* wallet : {"W", "nobody"}) {
      const std::string answer = call1(m, wallet);
      EXPECT_TRUE(answer.starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"serialization error: )"))
          << m << " " << answer;
    }
  fail_reads_of(state::Tree::friendly_loans);
  EXPECT_EQ(call1("tesmir_getFriendlyLoan", hex(filled(1))), error(-32000, "storage error: the node's store could not be read"));
}

TEST_F(RpcLoansAgents, RecordsKeyedByTheCallersTextInTheirDeclaredOrder) {
  records::AgentLoanRecord a;
  a.lock_id = std::string(64, 'a');
  a.agent_wallet = "agent";
  a.agent_name = "Ada";
  a.loan_amount_velkins = 5;
  a.original_promise_value = 6;
  a.investable_fraction = 10000;
  a.return_wallet = "back";
  a.return_date = 7;
  a.risk_level = 8;
  a.investment_exclusions = "x,y";
  a.grantor_intent = "grow";
  a.loan_package_encrypted = true;
  a.opaque_text_1 = "never shown";
  a.disbursed_at = 9;
  a.returned_at = 10;
  a.returned_velkins = 11;
  a.status = "Out";
  plant_bytes(state::Tree::agent_loans, view_of(a.lock_id), records::encode_agent_loan_record(a));
  records::AgentCustodyRecord c;
  c.lock_id = a.lock_id;
  c.agent_name = "Ada";
  c.agent_wallet = "agent";
  c.agent_code_hash = "code";
  c.operator_wallet = "operator";
  c.axiom_version_hash = "axiom";
  c.grantor_consent_at = 1;
  c.agent_consent_at = 2;
  c.released_at = 3;
  c.amount_velkins = 4;
  c.statement = "held";
  committed([&] { ASSERT_TRUE(state::put_agent_custody_record(*db, view_of(a.lock_id), c)); });

  EXPECT_EQ(call1("tesmir_getAgentLoanRecord", a.lock_id),
            result(R"({"lock_id":")" + a.lock_id +
                   R"(","agent_wallet":"agent","agent_name":"Ada","loan_amount_velkins":5,"original_promise_value":6,)"
                   R"("investable_fraction":10000.0,"return_wallet":"back","return_date":7,"risk_level":8,)"
                   R"("investment_exclusions":"x,y","grantor_intent":"grow","loan_package_encrypted":true,)"
                   R"("disbursed_at":9,"returned_at":10,"returned_velkins":11,"status":"Out"})"));
  EXPECT_EQ(call("tesmir_getAgentCustodyRecord", R"({"lockId":")" + a.lock_id + "\"}"),
            result(R"({"lock_id":")" + a.lock_id +
                   R"(","agent_name":"Ada","agent_wallet":"agent","agent_code_hash":"code","operator_wallet":"operator",)"
                   R"("axiom_version_hash":"axiom","grantor_consent_at":1,"agent_consent_at":2,"released_at":3,)"
                   R"("amount_velkins":4,"statement":"held"})"));
  for (const std::string& other : {upper(a.lock_id), a.lock_id + " ", std::string(a.lock_id, 1)}) {
    EXPECT_EQ(call1("tesmir_getAgentLoanRecord", other), result("null"));
    EXPECT_EQ(call1("tesmir_getAgentCustodyRecord", other), result("null"));
  }
  plant(state::Tree::agent_loans, view_of("short"), "xx");
  EXPECT_TRUE(call1("tesmir_getAgentLoanRecord", "short")
                  .starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"serialization error: )"));
  fail_reads_of(state::Tree::agent_custody_records);
  EXPECT_EQ(call1("tesmir_getAgentCustodyRecord", a.lock_id), error(-32603, "storage error: the node's store could not be read"));
}

records::TwapOrderRecord twap(std::uint8_t id, std::string wallet, std::string status, u128 total = 9'000'000) {
  records::TwapOrderRecord t;
  t.order_id = filled(id);
  t.source_tx_id = filled(0xEE);
  t.wallet = std::move(wallet);
  t.qv_remaining = 4'000'000;
  t.qv_total = total;
  t.max_daily_bp = 2'500;
  t.interval_hours = 6;
  t.proceeds_address = "proceeds";
  t.created_at = 1'789'040'100;
  t.last_executed_at = 1'789'040'200;
  t.status = std::move(status);
  return t;
}
std::string twap_json(std::uint8_t id, std::string_view wallet, std::string_view status) {
  return R"({"created_at":1789040100,"interval_hours":6,"last_executed_at":1789040200,"max_daily_bp":2500,"order_id":)" +
         numbers(id) + R"(,"proceeds_address":"proceeds","qv_remaining":4000000,"qv_total":9000000,"source_tx_id":)" +
         numbers(0xEE) + R"(,"status":")" + std::string(status) + R"(","wallet":")" + std::string(wallet) + "\"}";
}

TEST_F(RpcLoansTwap, OrderIdsTheListingsAndAnAmountPastSixtyFourBits) {
  committed([&] {
    ASSERT_TRUE(state::put_twap_order(*db, twap(1, "W", "Active")));
    ASSERT_TRUE(state::put_twap_order(*db, twap(2, "W", "Active ")));
    ASSERT_TRUE(state::put_twap_order(*db, twap(3, "W", "Active", u128{1} << 64)));
    ASSERT_TRUE(state::put_twap_order(*db, twap(4, "W", "active")));
    ASSERT_TRUE(state::put_twap_order(*db, twap(5, "V", "Active")));
  });
  plant(state::Tree::twap_orders, filled(6), "undecodable");
  for (const std::string& id : {hex(filled(1)), upper(hex(filled(1)))})
    EXPECT_EQ(call1("tesmir_getTwapOrder", id), result(twap_json(1, "W", "Active")));
  EXPECT_EQ(call1("tesmir_getTwapOrder", hex(filled(3))), result("null"));
  EXPECT_EQ(call1("tesmir_getTwapOrder", hex(filled(9))), result("null"));
  for (const std::string& bad : {std::string(62, 'a'), std::string(66, 'a'), std::string()})
    for (const char* m : {"tesmir_getTwapOrder", "tesmir_getHedgeTwapOrder"})
      EXPECT_EQ(call1(m, bad), error(-32602, "order_id must be 32 bytes")) << m << " " << bad.size();
  EXPECT_EQ(call1("tesmir_getTwapOrder", std::string(63, 'a')), error(-32602, "invalid hex: Odd number of digits"));
  EXPECT_TRUE(call1("tesmir_getTwapOrder", hex(filled(6)))
                  .starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"serialization error: )"));

  EXPECT_EQ(call1("tesmir_getTwapOrdersByWallet", "W"),
            result("[" + twap_json(1, "W", "Active") + "," + twap_json(2, "W", "Active ") + ",null," +
                   twap_json(4, "W", "active") + "]"));
  EXPECT_EQ(call1("tesmir_getActiveTwapOrders", "W"), result("[" + twap_json(1, "W", "Active") + ",null]"));
  EXPECT_EQ(call1("tesmir_getActiveTwapOrders", "nobody"), result("[]"));
  fail_reads_of(state::Tree::twap_orders);
  for (const char* m : {"tesmir_getTwapOrdersByWallet", "tesmir_getActiveTwapOrders"})
    EXPECT_EQ(call1(m, "W"), error(-32000, "storage error: the node's store could not be read")) << m;
  EXPECT_EQ(call1("tesmir_getTwapOrder", hex(filled(1))), error(-32000, "storage error: the node's store could not be read"));
}

TEST_F(RpcLoansHedge, HedgeOrdersAndInstruments) {
  records::HedgeTwapOrderRecord h;
  h.order_id = filled(1);
  h.wallet = "W";
  h.total_usd_cents = 100;
  h.filled_usd_cents = 40;
  h.max_daily_pool_bp = 300;
  h.interval_hours = 2;
  h.partial_fill_ok = true;
  h.created_at = 5;
  h.last_filled_at = 6;
  h.status = "PartialFill";
  records::HedgeTwapOrderRecord capped = h;
  capped.order_id = filled(3);
  capped.max_rate_bps = 75;
  committed([&] {
    ASSERT_TRUE(state::put_hedge_twap_order(*db, h));
    ASSERT_TRUE(state::put_hedge_twap_order(*db, capped));
  });
  plant(state::Tree::hedge_twap_orders, filled(2), "undecodable");
  auto hedge_json = [](std::uint8_t id, std::string_view rate) {
    return R"({"created_at":5,"filled_usd_cents":40,"interval_hours":2,"last_filled_at":6,"max_daily_pool_bp":300,)"
           R"("max_rate_bps":)" + std::string(rate) + R"(,"order_id":)" + numbers(id) +
           R"(,"partial_fill_ok":true,"status":"PartialFill","total_usd_cents":100,"wallet":"W"})";
  };
  EXPECT_EQ(call1("tesmir_getHedgeTwapOrder", upper(hex(filled(1)))), result(hedge_json(1, "null")));
  EXPECT_EQ(call1("tesmir_getHedgeTwapOrder", hex(filled(9))), result("null"));
  EXPECT_EQ(call1("tesmir_getHedgeTwapOrdersByWallet", "W"),
            result("[" + hedge_json(1, "null") + "," + hedge_json(3, "75") + "]"));
  EXPECT_EQ(call1("tesmir_getHedgeTwapOrdersByWallet", "W "), result("[]"));

  // A failure part-way through the walk, after a matching order was read, answers no list.
  db->set_store_fault(state::StoreFault({}, [](state::Tree t, state::ByteView key) -> std::optional<std::string> {
    if (t == state::Tree::hedge_twap_orders && !key.empty() && key[0] == 3) return "sector 3";
    return std::nullopt;
  }));
  EXPECT_EQ(call1("tesmir_getHedgeTwapOrdersByWallet", "W"), error(-32000, "storage error: the node's store could not be read"));
  heal();

  plant(state::Tree::hedge_instruments, view_of("i1"), R"({"pool_id":"p1","strike":{"b":1,"a":2}})");
  plant(state::Tree::hedge_instruments, view_of("i2"), R"({"pool_id":7})");
  plant(state::Tree::hedge_instruments, view_of("i3"), R"(["pool_id","p1"])");
  plant(state::Tree::hedge_instruments, view_of("i4"), "not json");
  plant(state::Tree::hedge_instruments, view_of("i5"), R"({"pool_id":"p1"})");
  EXPECT_EQ(call1("tesmir_getHedgeInstruments", "p1"),
            result(R"({"count":2,"instruments":[{"pool_id":"p1","strike":{"a":2,"b":1}},{"pool_id":"p1"}],"pool_id":"p1"})"));
  EXPECT_EQ(call("tesmir_getHedgeInstruments", R"({"poolId":"7"})"), result(R"({"count":0,"instruments":[],"pool_id":"7"})"));
}

}  // namespace loan_order_cases
}  // namespace
}  // namespace tesmir::rpc::test

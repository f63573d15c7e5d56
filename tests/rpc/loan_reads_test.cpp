// The loan reads through the method frame over a scratch store: the listings of `loans`,
// the loan id refusals, the status counts, payment history and rules, the escrow balance and
// the point reads of escrows and micro-loans, with the store's fault hook for read failures.
#include "rpc/loan_reads_fixture.hpp"
#include "state/db_trees.hpp"
#include "state/records/loans/friendly_loan.hpp"
#include "state/records/loans/loan_json.hpp"
#include "state/records/loans/loan_document.hpp"
#include "state/stores/loans/loan_records.hpp"

namespace tesmir::rpc::test {
namespace {
namespace loan_reads_cases {

using namespace loan_fixture;

const std::string kW = filled_id(0x21).to_b58();  // the wallet the listings ask about
const std::string kX = filled_id(0x22).to_b58();
const std::string kY = filled_id(0x23).to_b58();

std::string hex(const Bytes32& id) { return crypto::hex_encode(id); }
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string doc(std::string_view lender, std::string_view borrower, std::string_view tail = "") {
  std::string s = R"({"borrower_wallet":")" + std::string(borrower) + R"(","lender_wallet":")" + std::string(lender) + "\"";
  if (!tail.empty()) s += "," + std::string(tail);
  return s + "}";
}

records::LoanRecord typed_loan(std::uint8_t id, records::LoanStatus status) {
  records::LoanRecord l;
  l.loan_id = filled(id);
  l.lender = kW;
  l.borrower = kX;
  l.principal_qv = 5;
  l.status = std::move(status);
  return l;
}

using RpcLoansListings = LoanReadsDb;
using RpcLoansIds = LoanReadsDb;
using RpcLoansCounts = LoanReadsDb;
using RpcLoansHistoryAndRules = LoanReadsDb;
using RpcLoansEscrowBalance = LoanReadsDb;
using RpcLoansPointReads = LoanReadsDb;

// ---- listings

class SeededLoans : public LoanReadsDb {
 protected:
  void SetUp() override {
    LoanReadsDb::SetUp();
    plant(state::Tree::loans, first, doc(kW, kW, R"("status":"pending")"));     // both parties
    plant(state::Tree::loans, colon_inside, doc(kW, kX, R"("status":"active")"));  // 0x3A at index 5
    plant(state::Tree::loans, all_colons, doc(kX, kW));                           // no status
    plant(state::Tree::loans, odd_status, doc(kX, kW, R"("status":7)"));
    plant(state::Tree::loans, others, doc(kY, kX, R"("status":"pending")"));
    plant_bytes(state::Tree::loans, binary, records::encode_loan_record(typed_loan(0x5B, records::loan_status::Active{})));
    // The family's other row kinds: longer text keys, whatever their values name.
    plant(state::Tree::loans, view_of("loan_stage:" + hex(first) + ":0"), doc(kW, kW, R"("status":"pending")"));
    plant(state::Tree::loans, view_of(hex(colon_inside)), doc(kW, kW, R"("status":"pending")"));
  }
  std::string listed(std::initializer_list<const Bytes32*> ids) {
    std::string s = "[";
    for (const Bytes32* id : ids) {
      auto raw = db->get(state::Tree::loans, *id);
      EXPECT_TRUE(raw && *raw);
      if (s.size() > 1) s += ",";
      s += std::string((*raw)->begin(), (*raw)->end());  // planted already in member order
    }
    return result(s + "]");
  }

  const Bytes32 first = filled(0x01);
  const Bytes32 colon_inside = id_of({{5, 0x3A}}, 0x10);
  const Bytes32 odd_status = filled(0x20);
  const Bytes32 all_colons = filled(0x3A);
  const Bytes32 binary = filled(0x5B);
  const Bytes32 others = filled(0x60);
};
using RpcLoansSeededListings = SeededLoans;

TEST_F(RpcLoansSeededListings, EveryLoanIsConsideredAndOnlyLoans) {
  // Loans whose ids hold 0x3A are listed; the text-keyed rows never are, the double party once.
  EXPECT_EQ(call1("tesmir_getLoansByWallet", kW), listed({&first, &colon_inside, &odd_status, &all_colons}));
  EXPECT_EQ(call1("tesmir_getLoansByWallet", kY), listed({&others}));
  EXPECT_EQ(call("tesmir_getLoanOffers", "{\"walletB58\":\"" + kW + "\"}"), listed({&first}));
  EXPECT_EQ(call1("tesmir_getLoanOffers", kX), listed({&others}));
  // No status, or one that is not a string, reads as "pending"; the case must match.
  EXPECT_EQ(call("tesmir_getLoansByStatus", "[\"" + kW + "\",\"pending\"]"),
            listed({&first, &odd_status, &all_colons}));
  EXPECT_EQ(call("tesmir_getLoansByStatus", "[\"" + kW + "\",\"Pending\"]"), result("[]"));
  EXPECT_EQ(call("tesmir_getLoansByStatus", "[\"" + kW + "\",\"active\"]"), listed({&colon_inside}));
  // The wallet is compared as text: malformed or case-different text finds nothing.
  for (const std::string& w : {std::string("not base58 0OIl"), upper(kW), kW + " ", std::string()})
    EXPECT_EQ(call1("tesmir_getLoansByWallet", w), result("[]")) << w;
}

TEST_F(RpcLoansSeededListings, AStoreFailureFailsTheListingRatherThanShorteningIt) {
  fail_reads_of(state::Tree::loans);
  for (const char* m : {"tesmir_getLoansByWallet", "tesmir_getLoanOffers"})
    EXPECT_EQ(call1(m, kW), error(-32603, "storage error: the node's store could not be read")) << m;
  EXPECT_EQ(call("tesmir_getLoansByStatus", "[\"" + kW + "\",\"pending\"]"), error(-32603, "storage error: the node's store could not be read"));
}

TEST_F(RpcLoansListings, AStoredDocumentComesBackSortedAtEveryDepth) {
  const Bytes32 id = filled(0x44);
  plant(state::Tree::loans, id,
        R"({"status":"active","lender_wallet":")" + kW + R"(","terms":{"z":1,"b":[{"y":2.5,"a":-1}]},"a":null} )");
  const std::string sorted = R"({"a":null,"lender_wallet":")" + kW + R"(","status":"active","terms":{"b":[{"a":-1,"y":2.5}],"z":1}})";
  EXPECT_EQ(call1("tesmir_getLoan", hex(id)), result(sorted));
  EXPECT_EQ(call1("tesmir_getLoansByWallet", kW), result("[" + sorted + "]"));
}

// ---- loan ids

TEST_F(RpcLoansIds, TheFourIdReadsShareTheirRefusalsAndAnswerAnUnknownLoanTheirOwnWay) {
  const Bytes32 known = filled(0xAB);
  plant(state::Tree::loans, known, R"({"stages":[]})");
  const std::string unknown = hex(filled(0xCD));
  const std::string bad_length = "loan_id must be 32 bytes (64 hex chars)";
  std::string g_at_5 = hex(known);
  g_at_5[5] = 'g';
  struct Case {
    std::string id;
    std::string refusal;  // empty: answered
  };
  const Case cases[] = {
      {upper(hex(known)), ""},
      {std::string(62, 'a'), bad_length},
      {std::string(66, 'a'), bad_length},
      {std::string(63, 'a'), "invalid hex: Odd number of digits"},
      {g_at_5, "invalid hex: Invalid character 'g' at position 5"},
  };
  for (const Case& k : cases)
    for (const char* m : {"tesmir_getLoan", "tesmir_getLoanPaymentHistory", "tesmir_getLoanDefaultRecord",
                          "tesmir_getLoanRules"}) {
      const std::string answer = call1(m, k.id);
      if (k.refusal.empty()) EXPECT_EQ(answer.find("\"error\""), std::string::npos) << m << " " << answer;
      else EXPECT_EQ(answer, error(-32602, k.refusal)) << m << " " << k.id;
    }
  EXPECT_EQ(call1("tesmir_getLoan", upper(hex(known))), result(R"({"stages":[]})"));

  EXPECT_EQ(call1("tesmir_getLoan", unknown), result("null"));
  EXPECT_EQ(call1("tesmir_getLoanPaymentHistory", upper(unknown)), error(-32602, "loan not found: " + upper(unknown)));
  EXPECT_EQ(call1("tesmir_getLoanDefaultRecord", unknown), result("null"));
  EXPECT_EQ(call1("tesmir_getLoanRules", unknown), result("null"));

  // A loan kept in the binary record form is counted but is no JSON document.
  const Bytes32 binary = filled(0x5B);
  plant_bytes(state::Tree::loans, binary, records::encode_loan_record(typed_loan(0x5B, records::loan_status::Active{})));
  EXPECT_EQ(call1("tesmir_getLoan", hex(binary)), result("null"));
  EXPECT_EQ(call1("tesmir_getLoanPaymentHistory", hex(binary)), error(-32603, "failed to parse loan data"));
  EXPECT_NE(call("tesmir_getActiveLoanCount", "[]").find(R"("active":1,)"), std::string::npos);
}

TEST_F(RpcLoansIds, TheDefaultRecordInItsDeclaredOrder) {
  records::LoanDefaultRecord d;
  d.loan_id = filled(0xAB);
  d.missed_stage_index = 2;
  d.missed_amount_qv = 40;
  d.days_overdue = 31;
  d.outstanding_balance_qv = 120;
  d.stages_remaining = 3;
  d.defaulted_at = 1'789'040'900;
  d.memo = "late \"again\"";
  committed([&] { ASSERT_TRUE(state::put_loan_default(*db, d.loan_id, d)); });
  EXPECT_EQ(call1("tesmir_getLoanDefaultRecord", upper(hex(d.loan_id))),
            result(R"({"loan_id":")" + hex(d.loan_id) +
                   R"(","missed_stage_index":2,"missed_amount_qv":40,"days_overdue":31,"outstanding_balance_qv":120,)"
                   R"("stages_remaining":3,"defaulted_at":1789040900,"memo":"late \"again\""})"));
  plant(state::Tree::loan_defaults, filled(0xAC), "short");
  EXPECT_TRUE(call1("tesmir_getLoanDefaultRecord", hex(filled(0xAC))).starts_with(
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"serialization error: )"));
}

// ---- counts

TEST_F(RpcLoansCounts, EachLoanFallsInOneCountWhicheverFormItIsStoredIn) {
  const std::string zeros =
      R"({"active":0,"defaulted":0,"completed":0,"written_off":0,"early_payoff":0,"reinstated":0,"closed":0,"charged_off":0})";
  EXPECT_EQ(call("tesmir_getActiveLoanCount", ""), result(zeros));
  // The params are never read, however malformed.
  for (const char* params : {"[1,2]", "{\"x\":", "\"text\"", "null"})
    EXPECT_EQ(call("tesmir_getActiveLoanCount", params), result(zeros)) << params;

  plant_bytes(state::Tree::loans, filled(1), records::encode_loan_record(typed_loan(1, records::loan_status::Active{})));
  plant(state::Tree::loans, filled(2),
        json::encode(typed_loan(2, records::loan_status::AcceptedPendingRescission{1'789'041'000})) + "\n");
  plant(state::Tree::loans, filled(3), json::encode(typed_loan(3, records::loan_status::Closed{1'789'042'000})));
  EXPECT_EQ(call("tesmir_getActiveLoanCount", "[]"),
            result(R"({"active":2,"defaulted":0,"completed":0,"written_off":0,"early_payoff":0,"reinstated":0,"closed":1,"charged_off":0})"));

  // The documents the loan verbs keep are read by their status member; an offer, a declined
  // offer, bytes of neither form and a loan under a longer key are in no count.
  plant(state::Tree::loans, filled(4), doc(kW, kX, R"("status":"active")"));
  plant(state::Tree::loans, filled(5), doc(kW, kX, R"("status":"accepted_pending_rescission")"));
  plant(state::Tree::loans, filled(6), doc(kW, kX, R"("status":{"EarlyPayoff":{"paid_off_at":9}})"));
  plant(state::Tree::loans, filled(7), doc(kW, kX, R"("status":{"WrittenOff":{"outstanding_qv":1,"written_off_at":2}})"));
  plant(state::Tree::loans, filled(8), doc(kW, kX, R"("status":"pending")"));
  plant(state::Tree::loans, filled(9), doc(kW, kX, R"("status":"declined")"));
  plant(state::Tree::loans, filled(10), "\x01\x02 not a loan");
  plant_bytes(state::Tree::loans, view_of("loan_stage:" + hex(filled(1)) + ":0"),
              records::encode_loan_record(typed_loan(1, records::loan_status::ChargedOff{3})));
  EXPECT_EQ(call("tesmir_getActiveLoanCount", "[]"),
            result(R"({"active":4,"defaulted":0,"completed":0,"written_off":1,"early_payoff":1,"reinstated":0,"closed":1,"charged_off":0})"));

  fail_reads_of(state::Tree::loans);
  EXPECT_EQ(call("tesmir_getActiveLoanCount", "[]"), error(-32603, "storage error: the node's store could not be read"));
}

// ---- payment history and rules

TEST_F(RpcLoansHistoryAndRules, StagesAreReadMemberByMemberWithTheirDefaults) {
  struct Case {
    std::string document;
    std::string stages;
  };
  const std::string defaults = R"({"stage_index":0,"due_at":0,"amount_qv":0,"pay_as":"QV","payment_type":"principal_and_interest"})";
  const Case cases[] = {
      {"{}", "[]"},
      {R"({"stages":{"0":1}})", "[]"},
      {"[1,2]", "[]"},
      {R"({"stages":[{"stage_index":4294967301,"due_at":7,"amount_qv":3}]})",
       R"([{"stage_index":5,"due_at":7,"amount_qv":3,"pay_as":"QV","payment_type":"principal_and_interest"}])"},
      {R"({"stages":[{"amount_qv":-3,"due_at":1.5,"pay_as":2,"payment_type":"PrincipalOnly","stage_index":"1"}]})",
       R"([{"stage_index":0,"due_at":0,"amount_qv":0,"pay_as":"QV","payment_type":"PrincipalOnly"}])"},
      {R"({"stages":[7,{"pay_as":"FixedQV"}]})",
       "[" + defaults + R"(,{"stage_index":0,"due_at":0,"amount_qv":0,"pay_as":"FixedQV","payment_type":"principal_and_interest"}])"},
  };
  std::uint8_t n = 0;
  for (const Case& k : cases) {
    plant(state::Tree::loans, filled(++n), k.document);
    EXPECT_EQ(call1("tesmir_getLoanPaymentHistory", hex(filled(n))), result(k.stages)) << k.document;
  }
  fail_reads_of(state::Tree::loans);
  EXPECT_EQ(call1("tesmir_getLoanPaymentHistory", hex(filled(1))), error(-32603, "storage error: the node's store could not be read"));
}

TEST_F(RpcLoansHistoryAndRules, TheRulesObjectTheCollateralHeldAndTheRetiredFamily) {
  records::LoanRulesV1 rules;
  rules.offered_at = 1'789'040'200;
  rules.payments = {{1'789'100'000, 7}, {1'789'200'000, 8}};
  const Bytes32 plain = filled(1), secured = filled(2), held = filled(3), friendly = filled(4);
  committed([&] {
    ASSERT_TRUE(state::put_loan_rules_v1(*db, plain, rules));
    records::LoanRulesV1 s = rules;
    s.collateral_qv = 50;
    s.liquidation_threshold_pct = 80;
    s.expires_at = 1'789'050'000;
    s.default_after_days = 30;
    ASSERT_TRUE(state::put_loan_rules_v1(*db, secured, s));
    ASSERT_TRUE(state::put_loan_rules_v1(*db, held, s));
    ASSERT_TRUE(state::put_loan_collateral_escrow(*db, held, kX, 50'000'001));
    records::FriendlyLoanRecord f;
    f.loan_id = friendly;
    f.lender = kW;
    f.status = "Active";
    ASSERT_TRUE(state::put_friendly_loan(*db, f));
  });
  const std::string payments = R"("payments":[{"amount_qv":7,"due_at":1789100000},{"amount_qv":8,"due_at":1789200000}])";
  EXPECT_EQ(call1("tesmir_getLoanRules", hex(plain)),
            result(R"({"default_after_days":null,"expires_at":null,"offered_at":1789040200,)" + payments + R"(,"version":1})"));
  const std::string secured_tail = R"("collateral_qv":50,"default_after_days":30,"expires_at":1789050000,)"
                                   R"("liquidation_threshold_pct":80,"offered_at":1789040200,)" + payments + R"(,"version":1})";
  EXPECT_EQ(call1("tesmir_getLoanRules", hex(secured)), result(R"({"collateral_held_velkins":"0",)" + secured_tail));
  EXPECT_EQ(call1("tesmir_getLoanRules", hex(held)), result(R"({"collateral_held_velkins":"50000001",)" + secured_tail));
  EXPECT_EQ(call1("tesmir_getLoanRules", hex(friendly)),
            result(R"({"family":"FriendlyLoan (81-85), the cents-pegged loan: retired, never enabled","retired":true})"));

  // A failed read of either record is an error, not the notice or null.
  fail_reads_of(state::Tree::friendly_loans);
  EXPECT_EQ(call1("tesmir_getLoanRules", hex(friendly)), error(-32603, "storage error: the node's store could not be read"));
  fail_reads_of(state::Tree::escrow_deposits);
  EXPECT_EQ(call1("tesmir_getLoanRules", hex(held)), error(-32603, "storage error: the node's store could not be read"));
}

// ---- escrow balance

TEST_F(RpcLoansEscrowBalance, AmountsTheirTotalAndWhatIsNeverAnEscrow) {
  auto row = [](std::string_view lender, std::string_view amount_json, std::string_view expiry = "1789050000") {
    return R"({"amount_velkins":)" + std::string(amount_json) + R"(,"expires_at":)" + std::string(expiry) +
           R"(,"lender_wallet":")" + std::string(lender) + "\"}";
  };
  plant(state::Tree::escrow_deposits, filled(1), row(kW, "\"+2500000\""));
  plant(state::Tree::escrow_deposits, filled(2), row(kW, "\"-5\"", "-3"));
  plant(state::Tree::escrow_deposits, filled(3), row(kW, "\"\"", "1.5"));
  plant(state::Tree::escrow_deposits, filled(4), row(kW, "\"1.5\"", "18446744073709551615"));
  plant(state::Tree::escrow_deposits, filled(5), row(kW, "7000000"));
  plant(state::Tree::escrow_deposits, filled(6), row(kW, "\"++1\""));
  plant(state::Tree::escrow_deposits, filled(7), row(kX, "\"1500000\""));
  plant(state::Tree::escrow_deposits, filled(8), row(kX, "\"2700000\""));
  plant(state::Tree::escrow_deposits, filled(9), "not json");
  // A loan's collateral row names its lender too, and is never an escrow.
  plant(state::Tree::escrow_deposits, state::loan_collateral_key(filled(1)), row(kW, "\"9000000\"", "0"));

  auto entry = [](std::uint8_t id, std::string_view qv, std::string_view velkins, std::string_view expiry) {
    return R"({"amount_qv":)" + std::string(qv) + R"(,"amount_velkins":")" + std::string(velkins) + R"(","expires_at":)" +
           std::string(expiry) + R"(,"loan_id":")" + hex(filled(id)) + "\"}";
  };
  EXPECT_EQ(call1("tesmir_getLoanEscrowBalance", kW),
            result(R"({"loan_count":6,"loans":[)" + entry(1, "2", "2500000", "1789050000") + "," +
                   entry(2, "0", "0", "-3") + "," + entry(3, "0", "0", "0") + "," + entry(4, "0", "0", "0") + "," +
                   entry(5, "0", "0", "1789050000") + "," + entry(6, "0", "0", "1789050000") +
                   R"(],"total_locked_qv":2,"total_locked_velkins":"2500000","wallet":")" + kW + "\"}"));
  EXPECT_EQ(call("tesmir_getLoanEscrowBalance", "{\"walletB58\":\"" + kX + "\"}"),
            result(R"({"loan_count":2,"loans":[)" + entry(7, "1", "1500000", "1789050000") + "," +
                   entry(8, "2", "2700000", "1789050000") +
                   R"(],"total_locked_qv":4,"total_locked_velkins":"4200000","wallet":")" + kX + "\"}"));
  EXPECT_EQ(call1("tesmir_getLoanEscrowBalance", "0OIl not base58"),
            result(R"({"loan_count":0,"loans":[],"total_locked_qv":0,"total_locked_velkins":"0","wallet":"0OIl not base58"})"));
}

// ---- point reads

TEST_F(RpcLoansPointReads, EscrowsAndMicroLoansAnswerTheStoredValueOrNull) {
  plant(state::Tree::escrow_accounts, filled(1), R"([3,{"b":1,"a":2}])");
  plant(state::Tree::micro_loans, view_of("\xAB\xCD"), "42");
  plant(state::Tree::micro_loans, filled(2), "{not json");
  // A value under the empty key is never what text that is not hexadecimal finds.
  plant(state::Tree::escrow_accounts, state::ByteView(), R"({"planted":true})");
  plant(state::Tree::micro_loans, state::ByteView(), R"({"planted":true})");

  EXPECT_EQ(call1("tesmir_getEscrow", upper(hex(filled(1)))), result(R"([3,{"a":2,"b":1}])"));
  EXPECT_EQ(call1("tesmir_getMicroLoan", "AbCd"), result("42"));  // any length
  EXPECT_EQ(call1("tesmir_getMicroLoan", hex(filled(2))), result("null"));
  EXPECT_EQ(call1("tesmir_getEscrow", hex(filled(3))), result("null"));
  for (const char* text : {"zz", "abc", "0g", "not hex at all"}) {
    EXPECT_EQ(call1("tesmir_getEscrow", text), result("null")) << text;
    EXPECT_EQ(call1("tesmir_getMicroLoan", text), result("null")) << text;
  }
}

TEST_F(RpcLoansPointReads, AFailedReadIsAnErrorWhileAMissingRecordKeepsItsAnswer) {
  plant(state::Tree::loans, filled(1), R"({"lender_wallet":"L"})");
  plant(state::Tree::escrow_accounts, filled(1), "{}");
  const std::string present = hex(filled(1)), missing = hex(filled(2));
  struct Case {
    state::Tree tree;
    const char* method;
    std::string missing_answer;
  };
  const Case cases[] = {
      {state::Tree::loans, "tesmir_getLoan", result("null")},
      {state::Tree::escrow_accounts, "tesmir_getEscrow", result("null")},
      {state::Tree::loans, "tesmir_getObligationStatus", error(-32603, "Obligation not found")},
  };
  for (const Case& k : cases) {
    heal();
    EXPECT_EQ(call1(k.method, missing), k.missing_answer) << k.method;
    EXPECT_EQ(call1(k.method, present).find("\"error\""), std::string::npos) << k.method;
    fail_reads_of(k.tree);
    EXPECT_EQ(call1(k.method, present), error(-32603, "storage error: the node's store could not be read")) << k.method;
    EXPECT_EQ(call1(k.method, missing), error(-32603, "storage error: the node's store could not be read")) << k.method;
  }
}

TEST_F(RpcLoansPointReads, MemosAndEscrowHistoryAreFiledUnderTheTextAndAColon) {
  const std::string loan = hex(filled(0xAB));
  plant(state::Tree::loan_memos, view_of(loan + ":" + hex(filled(9))), R"({"memo":"b","at":2})");
  plant(state::Tree::loan_memos, view_of(loan + ":" + hex(filled(3))), R"({"memo":"a"})");
  plant(state::Tree::loan_memos, view_of(loan + ":" + hex(filled(4))), "not json");
  plant(state::Tree::loan_memos, view_of(loan + "0:x"), R"({"memo":"another loan"})");
  plant(state::Tree::escrow_deposits, view_of("e1:0"), "[1]");
  plant(state::Tree::escrow_deposits, view_of(":0"), "[2]");
  // The loans' escrows and collateral rows share the tree; a raw id may begin with any text
  // and a colon, and is still never a history entry.
  plant(state::Tree::escrow_deposits, id_of({{0, 'e'}, {1, '1'}, {2, ':'}}), R"({"amount_velkins":"5"})");
  plant(state::Tree::escrow_deposits, filled(':'), R"({"amount_velkins":"6"})");
  plant(state::Tree::escrow_deposits, state::loan_collateral_key(filled(':')), R"({"amount_velkins":"7"})");
  EXPECT_EQ(call1("tesmir_getEscrowHistory", std::string(state::kLoanCollateralPrefix)), result("[]"));
  EXPECT_EQ(call1("tesmir_getLenderMemos", loan), result(R"([{"memo":"a"},{"at":2,"memo":"b"}])"));
  EXPECT_EQ(call1("tesmir_getLenderMemos", upper(loan)), result("[]"));
  EXPECT_EQ(call1("tesmir_getEscrowHistory", "e1"), result("[[1]]"));
  EXPECT_EQ(call("tesmir_getEscrowHistory", R"({"escrowIdHex":""})"), result("[[2]]"));
  fail_reads_of(state::Tree::loan_memos);
  EXPECT_EQ(call1("tesmir_getLenderMemos", loan), error(-32603, "storage error: the node's store could not be read"));
}

// ---- walks that meet a store failure

using RpcLoansWalks = LoanReadsDb;

TEST_F(RpcLoansWalks, AStoreFailureInAnyWalkIsTheAnswerNeverAShorterList) {
  // One row in each tree, so that every walk reaches a row the store fails to deliver.
  plant(state::Tree::escrow_deposits, filled(1), R"({"amount_velkins":"1","lender_wallet":"W"})");
  plant(state::Tree::escrow_deposits, view_of("e1:0"), "[1]");
  plant(state::Tree::hedge_instruments, view_of("i1"), R"({"pool_id":"p1"})");
  committed([&] {
    records::FriendlyLoanRecord f;
    f.loan_id = filled(1);
    f.lender = "W";
    f.status = "Active";
    ASSERT_TRUE(state::put_friendly_loan(*db, f));
  });
  struct Case {
    state::Tree tree;
    const char* method;
    const char* text;
    int code;
  };
  const Case cases[] = {
      {state::Tree::escrow_deposits, "tesmir_getLoanEscrowBalance", "W", -32603},
      {state::Tree::escrow_deposits, "tesmir_getEscrowHistory", "e1", -32603},
      {state::Tree::hedge_instruments, "tesmir_getHedgeInstruments", "p1", -32603},
      {state::Tree::friendly_loans, "tesmir_getFriendlyLoansByWallet", "W", -32000},
      {state::Tree::friendly_loans, "tesmir_getActiveFriendlyLoans", "W", -32000},
  };
  for (const Case& k : cases) {
    heal();
    EXPECT_EQ(call1(k.method, k.text).find("\"error\""), std::string::npos) << k.method;
    fail_reads_of(k.tree);
    EXPECT_EQ(call1(k.method, k.text), error(k.code, "storage error: the node's store could not be read")) << k.method;
  }
}

}  // namespace loan_reads_cases
}  // namespace
}  // namespace tesmir::rpc::test

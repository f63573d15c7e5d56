// The daily loan servicer on copies of the development chain, run by the first transaction
// of a new chain day: v1 loans accrue to the velkin, pay interest whole or not at all,
// default on their schedule and have their collateral seized or returned; staged loans
// settle by their stages. A creditor who cannot take a payment is passed over with the
// value intact and the loans after it are settled.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "state/engine/services.hpp"
#include "state/families/governance/governance.hpp"
#include "state/families/loans/loan_service_world.hpp"
#include "state/families/loans/rules_sweep.hpp"
#include "state/stores/loans/loan_records.hpp"

namespace tesmir::engine::testing {
namespace loan_sweep_cases {

namespace {

constexpr std::int64_t kDay = 86'400;
constexpr u128 kQv = 1'000'000;

Bytes32 id_of(std::uint8_t n) {
  Bytes32 b{};
  b.fill(n);
  b[0] = 0x5A;
  return b;
}

class LoanSweepWorld : public LoanServiceWorld {
 protected:
  // An account with an empty key and the given balance.
  AccountId plant_party(std::uint8_t n, Balance balance) {
    records::Account a = account_opened_by_receipt(AccountId{});
    a.account_id.bytes.fill(n);
    a.account_id.bytes[1] = 0xA5;
    a.balance = balance;
    EXPECT_TRUE(w.db->put_account(a));
    w.engine->supply_tracker.forget();
    return a.account_id;
  }
  // A loan document; `fields` are further members, written as JSON text.
  void plant_loan(std::uint8_t n, const AccountId& borrower, const AccountId& creditor, std::string_view fields) {
    put_doc_id(id_of(n), fmt::format(R"({{"borrower_wallet":"{}","lender_wallet":"{}",{}}})", borrower.to_b58(),
                                     creditor.to_b58(), fields));
  }
  void plant_rules(std::uint8_t n, std::vector<records::ScheduledPayment> payments,
                   std::optional<std::uint32_t> default_days = std::nullopt, std::optional<std::uint64_t> collateral_qv = std::nullopt,
                   std::optional<std::uint8_t> threshold = std::nullopt, const AccountId* owner = nullptr) {
    records::LoanRulesV1 r;
    r.payments = std::move(payments);
    r.default_after_days = default_days;
    r.collateral_qv = collateral_qv;
    r.liquidation_threshold_pct = threshold;
    ASSERT_TRUE(state::put_loan_rules_v1(*w.db, id_of(n), r));
    if (collateral_qv && owner) {
      ASSERT_TRUE(state::put_loan_collateral_escrow(*w.db, id_of(n), owner->to_b58(), u128{*collateral_qv} * kQv));
      w.engine->supply_tracker.forget();
    }
  }
  // The time of the first transaction of the day `days` after the current one.
  Timestamp day_start(std::int64_t days) const { return (now / kDay + days) * kDay + 5; }
  void tick_at(Timestamp t) { ASSERT_TRUE(send_at(third(), {idle()}, t)); }
  std::string text(std::uint8_t n) { return records::loan_document_text(doc_id(id_of(n))); }
};

class LoanRulesSweepChain : public LoanSweepWorld {};

TEST_F(LoanRulesSweepChain, InterestAccruesToTheVelkinAndIsPaidWholeOrNotAtAll) {
  put_meta("loan_min_settlement_velkins", "0");
  const Timestamp t = day_start(1);
  const AccountId year = plant_party(0x21, 60 * kQv), second = plant_party(0x22, 10), poor = plant_party(0x23, 49'999'999);
  const AccountId creditor = plant_party(0x20, 0);
  const std::string rate = R"("interest_rate":{"Fixed":500},"principal_velkins":1000000000,"status":"active")";
  plant_loan(1, year, creditor, fmt::format(R"({},"last_settlement_at":{})", rate, t - 31'536'000));
  plant_loan(2, second, creditor, fmt::format(R"({},"last_settlement_at":{})", rate, t - 1));
  plant_loan(3, poor, creditor, fmt::format(R"({},"last_settlement_at":{})", rate, t - 31'536'000));
  for (std::uint8_t n : {1, 2, 3}) plant_rules(n, {});
  const std::string untouched = text(3);
  tick_at(t);
  EXPECT_EQ(w.balance_of(year), 10 * kQv);
  EXPECT_EQ(w.balance_of(second), 9u);
  EXPECT_EQ(w.balance_of(creditor), 50'000'001u);
  EXPECT_EQ(records::member_i64(doc_id(id_of(1)), "last_settlement_at"), t);
  EXPECT_EQ(text(3), untouched);  // one velkin short: nothing taken, nothing written

  // A second transaction of the same day runs no pass; the next day accrues from the same start.
  plant_party(0x23, 60 * kQv);
  tick_at(t + 100);
  EXPECT_EQ(text(3), untouched);
  const Timestamp t2 = day_start(1);
  tick_at(t2);
  const u128 owed = u128{1'000'000'000} * 500 * static_cast<u128>(t2 - (t - 31'536'000)) / 315'360'000'000;
  EXPECT_EQ(w.balance_of(poor), 60 * kQv - owed);
}

TEST_F(LoanRulesSweepChain, AShortPaymentDefaultsAfterItsGraceAndTheCollateralIsSeized) {
  const Timestamp t1 = day_start(1);
  const AccountId borrower_id = plant_party(0x31, 0), creditor = plant_party(0x30, 0);
  plant_loan(1, borrower_id, creditor, R"("interest_rate":{"Fixed":0},"principal_velkins":5000000,"status":"active")");
  plant_rules(1, {{static_cast<std::uint64_t>(t1 - 10 * kDay), 5}}, 10, 3, std::nullopt, &borrower_id);
  tick_at(t1);
  EXPECT_EQ(records::member_text(doc_id(id_of(1)), "status"), "active");
  const Timestamp t2 = day_start(1);
  tick_at(t2);
  EXPECT_EQ(records::status_json_text(doc_id(id_of(1))), fmt::format(R"({{"Defaulted":{{"defaulted_at":{}}}}})", t2));
  EXPECT_EQ(records::member_u64(doc_id(id_of(1)), "collateral_seized_velkins"), 3'000'000u);
  EXPECT_EQ(w.balance_of(creditor), 3 * kQv);
  auto record = state::get_loan_default(*w.db, id_of(1));
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->missed_stage_index, 0u);
  EXPECT_EQ((*record)->days_overdue, 11u);
  EXPECT_EQ((*record)->outstanding_balance_qv, 5u);
  EXPECT_EQ((*record)->memo,
            "recorded by the network (loan_rules_v1): payment 1 unpaid more than 10 days after its date; the collateral "
            "was seized for the lender");
  auto held = state::read_loan_collateral(*w.db, id_of(1));
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);
}

TEST_F(LoanRulesSweepChain, ADefaultedLoanThatCatchesUpIsReinstatedWithoutASecondRecord) {
  const Timestamp t = day_start(1);
  const AccountId borrower_id = plant_party(0x41, 5 * kQv), creditor = plant_party(0x40, 0);
  plant_loan(1, borrower_id, creditor,
             R"("interest_rate":{"Fixed":0},"principal_velkins":10000000,"status":{"Defaulted":{"defaulted_at":1}})");
  plant_rules(1, {{static_cast<std::uint64_t>(t - 30 * kDay), 5}, {static_cast<std::uint64_t>(t + 30 * kDay), 5}}, 10);
  tick_at(t);
  EXPECT_EQ(records::status_json_text(doc_id(id_of(1))), fmt::format(R"({{"Reinstated":{{"reinstated_at":{}}}}})", t));
  EXPECT_EQ(w.balance_of(creditor), 5 * kQv);
  EXPECT_EQ(records::member_u64(doc_id(id_of(1)), "stages_paid_count"), 1u);
  auto record = state::get_loan_default(*w.db, id_of(1));
  ASSERT_TRUE(record);
  EXPECT_FALSE(*record);
}

TEST_F(LoanRulesSweepChain, AnUndersecuredLoanIsClosedFromItsCollateral) {
  const Timestamp t = day_start(1);
  const struct {
    std::uint64_t collateral_qv;
    bool seized;
  } cases[] = {{1'000, true}, {1'001, false}};
  std::uint8_t n = 0;
  for (const auto& c : cases) {
    ++n;
    const AccountId borrower_id = plant_party(static_cast<std::uint8_t>(0x50 + n), 0);
    const AccountId creditor = plant_party(static_cast<std::uint8_t>(0x58 + n), 0);
    plant_loan(n, borrower_id, creditor, R"("interest_rate":{"Fixed":0},"principal_velkins":800000000,"status":"active")");
    plant_rules(n, {{static_cast<std::uint64_t>(t + 100 * kDay), 800}}, std::nullopt, c.collateral_qv, 80, &borrower_id);
    tick_at(n == 1 ? t : day_start(1));
    if (c.seized) {
      EXPECT_EQ(w.balance_of(creditor), 800 * kQv);
      EXPECT_EQ(w.balance_of(borrower_id), 200 * kQv);
      EXPECT_EQ(records::loan_status_name(doc_id(id_of(n))), "closed");
    } else {
      EXPECT_EQ(w.balance_of(creditor), 0u);
      EXPECT_EQ(records::member_text(doc_id(id_of(n)), "status"), "active");
      auto held = state::read_loan_collateral(*w.db, id_of(n));
      ASSERT_TRUE(held && *held);
    }
  }
}

// A halted chain settles nothing; the pass reports no settlement and writes nothing.
TEST_F(LoanRulesSweepChain, AHaltedDaySettlesNothing) {
  const Timestamp t = day_start(1);
  const AccountId borrower_id = plant_party(0x61, 100 * kQv), creditor = plant_party(0x60, 0);
  plant_loan(1, borrower_id, creditor,
             fmt::format(R"("interest_rate":{{"Fixed":500}},"principal_velkins":1000000000,"status":"active","last_settlement_at":{})",
                         t - 31'536'000));
  plant_rules(1, {});
  ASSERT_TRUE(w.db->put_meta(kHaltIntervalsKey,
                             *encode_halt_intervals({records::HaltInterval{std::string(64, 'a'), t - 10, std::nullopt,
                                                                           std::nullopt, lender().id.to_b58(), Bytes32{}}})));
  ASSERT_TRUE(w.db->begin_atomic());
  const auto mark = w.db->undo_journal_mark();
  auto settled = sweep_loan_rules(*w.engine, t, 1000);
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_EQ(*settled, 0u);
  EXPECT_EQ(w.db->undo_journal_mark(), mark);
  ASSERT_TRUE(w.db->rollback_atomic());
}

class StagedLoanChain : public LoanSweepWorld {};

TEST_F(StagedLoanChain, InterestAndStagesAsTheyFallDue) {
  const Timestamp t = day_start(1);
  const AccountId creditor = plant_party(0x70, 0);
  const struct {
    std::string fields;
    u128 paid;  // 0: skipped, nothing written
  } cases[] = {
      // 100% a year for a day: 730,000 / 365 = 2,000 velkins clears the 1,000 line; 999 does not.
      {fmt::format(R"("interest_rate":{{"Fixed":10000}},"principal_velkins":730000,"last_settlement_at":{})", t - kDay), 2'000},
      {fmt::format(R"("interest_rate":{{"Fixed":10000}},"principal_velkins":364635,"last_settlement_at":{})", t - kDay), 0},
      // 300,000 velkins of interest set against each of two due 1 QV stages: 700,000 each.
      {fmt::format(R"("interest_rate":{{"Fixed":10000}},"principal_velkins":10000000,"last_settlement_at":{},)"
                   R"("stages":[{{"amount_qv":1,"due_at":{},"payment_type":"PrincipalAndInterest"}},)"
                   R"({{"amount_qv":1,"due_at":{},"payment_type":"PrincipalAndInterest"}},)"
                   R"({{"amount_qv":1,"due_at":{},"payment_type":"PrincipalAndInterest"}}])",
                   t - 946'080, t - 10, t - 5, t + kDay),
       1'700'000},
      // A due bullet owes the whole outstanding principal and closes the loan in the same transition.
      {fmt::format(R"("interest_rate":{{"Fixed":0}},"principal_velkins":9000000,"principal_repaid_velkins":1000000,)"
                   R"("last_settlement_at":{},"stages":[{{"amount_qv":0,"due_at":{},"payment_type":"BulletFinal"}}])",
                   t - kDay, t - 1),
       8'000'000},
  };
  std::uint8_t n = 0;
  std::vector<AccountId> borrowers;
  for (const auto& c : cases) {
    ++n;
    borrowers.push_back(plant_party(static_cast<std::uint8_t>(0x70 + n), 100 * kQv));
    plant_loan(n, borrowers.back(), creditor, c.fields + R"(,"status":"active")");
  }
  const std::string skipped = text(2);
  tick_at(t);
  u128 total = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(w.balance_of(borrowers[i]), 100 * kQv - cases[i].paid) << i;
    total += cases[i].paid;
  }
  EXPECT_EQ(w.balance_of(creditor), total);
  EXPECT_EQ(text(2), skipped);
  EXPECT_EQ(records::member_u64(doc_id(id_of(3)), "principal_repaid_velkins"), 1'400'000u);
  EXPECT_EQ(records::member_u64(doc_id(id_of(3)), "stages_paid_count"), 2u);
  EXPECT_EQ(records::status_json_text(doc_id(id_of(4))), fmt::format(R"({{"EarlyPayoff":{{"paid_off_at":{}}}}})", t));
}

// A creditor without an account (a claim transferred to a fresh key) no longer ends the
// pass: its loan waits with the borrower's balance intact and the next loan settles.
TEST_F(StagedLoanChain, ACreditorWithoutAnAccountHoldsBackNoOtherLoan) {
  const Timestamp t = day_start(1);
  AccountId fresh{};
  fresh.bytes.fill(0x99);
  const AccountId b1 = plant_party(0x81, 100 * kQv), b2 = plant_party(0x82, 100 * kQv), creditor = plant_party(0x80, 0);
  const std::string fields =
      fmt::format(R"("interest_rate":{{"Fixed":10000}},"principal_velkins":730000,"last_settlement_at":{},"status":"active")",
                  t - kDay);
  plant_loan(1, b1, fresh, fields);
  plant_loan(2, b2, creditor, fields);
  tick_at(t);
  EXPECT_EQ(w.balance_of(b1), 100 * kQv);
  EXPECT_EQ(records::member_i64(doc_id(id_of(1)), "last_settlement_at"), t - kDay);
  EXPECT_EQ(w.balance_of(b2), 100 * kQv - 2'000);
  EXPECT_EQ(w.balance_of(creditor), 2'000u);
}

}  // namespace
}  // namespace loan_sweep_cases
}  // namespace tesmir::engine::testing

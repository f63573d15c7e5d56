// The daily servicer proves every account it would credit before it moves value: a v1 loan
// whose borrower can never spend the collateral returned to it waits with its value intact,
// and the loans after it in the pass are still serviced.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "state/engine/services.hpp"
#include "state/families/loans/loan_service_world.hpp"
#include "state/stores/loans/loan_records.hpp"

namespace tesmir::engine::testing {
namespace loan_sweep_fault_cases {

namespace {

constexpr std::int64_t kDay = 86'400;
constexpr u128 kQv = 1'000'000;

Bytes32 loan_id(std::uint8_t n) {
  Bytes32 b{};
  b.fill(n);
  b[0] = 0x5B;
  return b;
}

class FamilyFaultsLoanServicer : public LoanServiceWorld {
 protected:
  AccountId plant_party(std::uint8_t n) {
    records::Account a = account_opened_by_receipt(AccountId{});
    a.account_id.bytes.fill(n);
    a.account_id.bytes[1] = 0xB5;
    EXPECT_TRUE(w.db->put_account(a));
    w.engine->supply_tracker.forget();
    return a.account_id;
  }
  // An 800 QV loan at no interest, secured by 1,000 QV at an 80% threshold: undersecured at
  // once, so the pass seizes 800 for the creditor and returns 200 to the borrower.
  void plant_undersecured(std::uint8_t n, const AccountId& borrower, const AccountId& creditor, Timestamp t) {
    put_doc_id(loan_id(n), fmt::format(R"({{"borrower_wallet":"{}","lender_wallet":"{}","interest_rate":{{"Fixed":0}},)"
                                       R"("principal_velkins":800000000,"status":"active"}})",
                                       borrower.to_b58(), creditor.to_b58()));
    records::LoanRulesV1 r;
    r.payments = {{static_cast<std::uint64_t>(t + 100 * kDay), 800}};
    r.collateral_qv = 1'000;
    r.liquidation_threshold_pct = 80;
    ASSERT_TRUE(state::put_loan_rules_v1(*w.db, loan_id(n), r));
    ASSERT_TRUE(state::put_loan_collateral_escrow(*w.db, loan_id(n), borrower.to_b58(), 1'000 * kQv));
    w.engine->supply_tracker.forget();
  }
};

TEST_F(FamilyFaultsLoanServicer, ABorrowerWhoCannotReceiveTheReturnedCollateralHoldsBackNoOtherLoan) {
  const Timestamp t = (now / kDay + 1) * kDay + 5;  // the first transaction of the next day
  const AccountId stuck = plant_unspendable(0x91), stuck_creditor = plant_party(0x92);
  const AccountId borrower = plant_party(0x93), creditor = plant_party(0x94);
  plant_undersecured(1, stuck, stuck_creditor, t);  // serviced first: its id sorts lower
  plant_undersecured(2, borrower, creditor, t);
  ASSERT_TRUE(send_at(third(), {idle()}, t));

  // The loan that cannot pay out waits whole: nothing seized, the collateral still held.
  EXPECT_EQ(records::member_text(doc_id(loan_id(1)), "status"), "active");
  EXPECT_EQ(w.balance_of(stuck_creditor), 0u);
  EXPECT_EQ(w.balance_of(stuck), 0u);
  auto held = state::read_loan_collateral(*w.db, loan_id(1));
  ASSERT_TRUE(held && *held);
  // The loan after it is serviced.
  EXPECT_EQ(records::loan_status_name(doc_id(loan_id(2))), "closed");
  EXPECT_EQ(w.balance_of(creditor), 800 * kQv);
  EXPECT_EQ(w.balance_of(borrower), 200 * kQv);
}

}  // namespace
}  // namespace loan_sweep_fault_cases
}  // namespace tesmir::engine::testing

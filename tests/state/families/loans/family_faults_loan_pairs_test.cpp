// Two verbs on one loan in one signed transaction, through the driver on the development
// chain (loan rules v1 closed, the genesis default): each later action reads the loan as the
// earlier one left it, so an acceptance is answered once and a rescission closes once.
#include <string>
#include <vector>

#include "state/families/loans/loan_world.hpp"

namespace tesmir::engine::testing {
namespace {
namespace family_faults_loan_pairs {

class FamilyFaultsLoanPairs : public LoanWorld {};

// Above the de minimis line, so that an acceptance opens the rescission window.
constexpr u128 kPrincipal = 3'135'000'000;

enum class Verb { Accept, Cancel, Waive };

TEST_F(FamilyFaultsLoanPairs, EveryPairOfTheBorrowersAnswersOnOneLoan) {
  struct Pair {
    const char* name;
    Verb first, second;
    std::string_view refused;  // empty: both apply
    std::string_view status = {};  // the loan's status after both
    Balance to_borrower = 0, from_lender = 0;
  };
  using V = Verb;
  const std::vector<Pair> pairs = {
      {"accept twice", V::Accept, V::Accept, "loan is not active"},
      {"accept, then cancel", V::Accept, V::Cancel, "", "declined", 0, 0},
      {"accept, then waive", V::Accept, V::Waive, "", "active", kPrincipal, kPrincipal},
      {"cancel twice", V::Cancel, V::Cancel, "Loan is not in rescission window."},
      {"cancel, then waive", V::Cancel, V::Waive, "Loan is not in rescission window"},
      {"waive, then cancel", V::Waive, V::Cancel, "Loan is not in rescission window."},
      {"waive twice", V::Waive, V::Waive, "Loan is not in rescission window"},
  };
  std::uint8_t n = 0;
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    ++n;
    ok(lender(), {Action(offer(n, kPrincipal))});
    if (p.first != V::Accept) ok(borrower(), {Action(accept(n))});
    const std::string hex = crypto::hex_encode(loan_id_of(n));
    const auto act = [&](Verb v) {
      switch (v) {
        case V::Accept: return Action(accept(n));
        case V::Cancel: return Action(LoanRescissionCancel{hex, "the borrower", std::nullopt});
        case V::Waive: return Action(LoanRescissionWaive{hex, "the borrower"});
      }
      return Action(accept(n));
    };
    const std::string before = doc_text(n);
    const Balance l0 = balance(lender()), b0 = balance(borrower());
    auto r = send(borrower(), {act(p.first), act(p.second)});
    if (!p.refused.empty()) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(p.refused), std::string::npos) << r.error().message();
      EXPECT_EQ(doc_text(n), before);
      EXPECT_EQ(balance(lender()), l0);
      EXPECT_EQ(balance(borrower()), b0);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(records::member_text(doc(n), "status"), p.status);
    EXPECT_FALSE(escrow(n)) << "the escrow the acceptance made is closed by the later action";
    EXPECT_EQ(balance(borrower()), b0 + p.to_borrower);
    EXPECT_EQ(balance(lender()), l0 - p.from_lender);
  }
  // One offer id is offered once, also within one transaction.
  auto twice = send(lender(), {Action(offer(100, 5)), Action(offer(100, 5))});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "duplicate loan_id: " + crypto::hex_encode(loan_id_of(100)));
  expect_supply_whole();
}

}  // namespace family_faults_loan_pairs
}  // namespace
}  // namespace tesmir::engine::testing

// Funding and redemption plans: the refusals in their order, the offsets and obligations of
// each plan, and the base comparison that keeps a plan from being applied to another state.
#include <gtest/gtest.h>

#include <limits>

#include "native_qv_cash/cash_fixture.hpp"

namespace tesmir::native_qv_cash {
namespace {

using namespace testing;

// The balance is ten times the amount, 5000 for the default 500, so the debit leaves money behind
// and InsufficientCash cannot hide the refusal being tested.
NativeDebitPlan debit_of(const Id& account, Amount amount = kPrincipal) {
  return ok(NativeDebitPlan::prepare(account, 10 * amount, amount));
}

// Reduces a planning result to one word, so a table can list refusals and successes in the same
// column.
std::string outcome(const Outcome<CashTransitionPlan>& r) { return r ? "planned" : std::string(error_name(r.error())); }

// Checks the refusals first and then every part of a successful plan. A case that breaks two rules
// fixes their order: the funded ledger is at revision 1 and is offered 0, yet the answer is
// AlreadyFunded and not StaleState.
TEST(NativeQvDeedPlanner, FundingRefusalsAndShape) {
  const Ledger empty = empty_ledger();
  const Execution at{id(6), 100};
  struct Case {
    const char* name;
    Ledger base;
    std::uint64_t revision;
    Execution execution;
    GrantTerms grant;
    NativeDebitPlan debit;
    std::string want;
  };
  // Maturity must lie strictly after the execution: with execution at 100, a maturity of 100 is
  // refused and 101 is planned.
  GrantTerms due_now = kGrant;
  due_now.maturity = 100;
  GrantTerms next_second = kGrant;
  next_second.maturity = 101;
  GrantTerms no_beneficiary = kGrant;
  no_beneficiary.beneficiary = {};
  const Case cases[] = {
      {"maturity at the execution time", empty, 0, at, due_now, debit_of(kGrant.grantor), "InvalidTime"},
      {"maturity one second later", empty, 0, at, next_second, debit_of(kGrant.grantor), "planned"},
      {"already funded, stale revision too", funded_ledger(), 0, at, kGrant, debit_of(kGrant.grantor),
       "AlreadyFunded"},
      {"a stale revision", empty, 1, at, kGrant, debit_of(kGrant.grantor), "StaleState"},
      {"a zero execution id", empty, 0, Execution{{}, 100}, kGrant, debit_of(kGrant.grantor), "ZeroIdentity"},
      {"a negative execution time", empty, 0, Execution{id(6), -1}, kGrant, debit_of(kGrant.grantor), "InvalidTime"},
      {"a zero beneficiary", empty, 0, at, no_beneficiary, debit_of(kGrant.grantor), "ZeroIdentity"},
      {"another account debited", empty, 0, at, kGrant, debit_of(id(99)), "WrongDebitAccount"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(c.base.prepare_funding(c.revision, c.execution, c.grant, c.debit)), c.want) << c.name;

  const NativeDebitPlan debit = debit_of(kGrant.grantor);
  auto plan = ok(empty.prepare_funding(0, at, kGrant, debit));
  // The pair is the reserve before and after the plan, and its growth of 500 equals the native
  // debit.
  EXPECT_EQ(plan.reserve_balances(), (std::pair<Amount, Amount>{0, kPrincipal}));
  EXPECT_EQ(plan.expected_prior_revision(), 0u);
  EXPECT_EQ(plan.native_debits(), std::vector<NativeDebitPlan>{debit});
  EXPECT_TRUE(plan.native_credits().empty() && plan.suspense_debits().empty() && plan.clocked_suspense_debits().empty());
  // Vector equality includes the order, so the grantor's authorization must come before the debit
  // requirement.
  const std::vector<AuthorityRequirement> required = {requirement::GrantorAuthorization{kGrant.grantor, kGrant},
                                                      requirement::NativeDebit{kIdentity, debit}};
  EXPECT_EQ(plan.requirements(), required);
  const Ledger& c = plan.candidate();
  EXPECT_EQ(c.revision(), 1u);
  EXPECT_EQ(c.principal_cash(), kPrincipal);
  EXPECT_EQ(c.original_principal(), kPrincipal);
  // Funding without a delay binds at its own execution time, which the ledger check requires.
  EXPECT_EQ(c.funding_binding_at(), std::optional<Time>(100));
  EXPECT_EQ(c.last_execution(), c.funding_execution());
  EXPECT_TRUE(plan.is_based_on(empty));
}

TEST(NativeQvDeedPlanner, RedemptionRefusalsAndShape) {
  const Ledger funded = funded_ledger();
  const Ledger redeemed = redeemed_ledger();
  // Built from parts so that the last execution falls at maturity. Redeeming at 999 then breaks
  // two rules, and InvalidTime instead of NotMatured shows that the order of executions is checked
  // first.
  LedgerParts late = funded.parts();
  late.last_execution = Execution{id(30), 1000};
  const Ledger last_at_maturity = Ledger::from_parts(late);
  // Puts a redeemed ledger at the highest revision. Nothing is left in it to pay out, so it needs
  // no spare revisions and passes its check, as the assertion confirms. The planner still refuses
  // it, with RevisionCapacity before ZeroAmount.
  LedgerParts spent = redeemed.parts();
  spent.revision = std::numeric_limits<std::uint64_t>::max();
  const Ledger exhausted = Ledger::from_parts(spent);
  ASSERT_TRUE(exhausted.check().has_value());
  struct Case {
    const char* name;
    Ledger base;
    std::uint64_t revision;
    Time at;
    std::string want;
  };
  // Redeeming twice gives ZeroAmount only when the revision is current; with revision 1 against a
  // ledger at 2, StaleState comes first.
  const Case cases[] = {
      {"one second before maturity", funded, 1, 999, "NotMatured"},
      {"at maturity", funded, 1, 1000, "planned"},
      {"unfunded", empty_ledger(), 0, 1000, "NotFunded"},
      {"again after redemption", redeemed, 2, 1001, "ZeroAmount"},
      {"again with a stale revision", redeemed, 1, 1001, "StaleState"},
      {"before the last execution", last_at_maturity, 1, 999, "InvalidTime"},
      {"at the last execution's time", last_at_maturity, 1, 1000, "planned"},
      {"no revision left", exhausted, std::numeric_limits<std::uint64_t>::max(), 2000, "RevisionCapacity"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(c.base.prepare_cash_redemption(c.revision, Execution{id(7), c.at})), c.want) << c.name;

  auto plan = ok(funded.prepare_cash_redemption(1, Execution{id(7), 1000}));
  EXPECT_EQ(plan.reserve_balances(), (std::pair<Amount, Amount>{kPrincipal, 0}));
  EXPECT_TRUE(plan.native_debits().empty());
  const std::vector<NativeCreditPlan> credit = {NativeCreditPlan{kGrant.beneficiary, kPrincipal}};
  EXPECT_EQ(plan.native_credits(), credit);
  EXPECT_EQ(plan.requirements(),
            std::vector<AuthorityRequirement>{requirement::BeneficiaryAuthorization{kGrant.beneficiary}});
  // Whole ledgers are compared, so the execution must repeat the fixture's id(7) at time 1000.
  EXPECT_EQ(plan.candidate(), redeemed);
  EXPECT_EQ(plan.candidate().grant(), funded.grant());  // the grant and funding record stay
}

// Shows that redemption pays out the principal only: the reserve goes from 500 + 50 = 550 to the
// 50 still held for the purchase.
TEST(NativeQvDeedPlanner, TheBaseMustMatchInEveryField) {
  auto x = held_purchase(40);
  const Ledger base = Ledger::from_parts(purchase_parts({x}, 2));
  auto plan = ok(base.prepare_cash_redemption(2, Execution{id(7), 1000}));
  EXPECT_EQ(plan.reserve_balances(), (std::pair<Amount, Amount>{kPrincipal + 50, 50}));  // the hold stays held

  // The edited ledger keeps revision 2 and differs only in the status of one purchase. A
  // comparison of revisions alone would accept it, and the plan's candidate would then overwrite
  // the delivery.
  LedgerParts other = base.parts();
  other.purchases.begin()->second.status = purchase_status::Delivered{Execution{id(60), 160}, id(61)};
  EXPECT_FALSE(plan.is_based_on(Ledger::from_parts(other)));
  // The plan is passed by copy here because the matching base below still needs it; only that last
  // call moves it.
  EXPECT_EQ(CashTransitionPlan::into_candidate_if_base_matches(plan, Ledger::from_parts(other)).error(),
            Error::StaleState);
  auto candidate = CashTransitionPlan::into_candidate_if_base_matches(std::move(plan), base);
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->revision(), 3u);
}

// Calls the general planning entry points directly with a ready candidate, reaching combinations
// that prepare_funding does not produce. The reserve grows from 0 to 500, and exactly one kind of
// source has to cover that.
TEST(NativeQvDeedPlanner, OffsetsMustBalanceWithOneFundingSource) {
  const Ledger empty = empty_ledger();
  const Ledger funded = funded_ledger();
  const NativeDebitPlan debit = debit_of(kGrant.grantor);
  const auto release = ok(SuspenseReleasePlan::prepare(*protected_parts().protected_funding));
  const std::vector<AuthorityRequirement> some = {requirement::BeneficiaryAuthorization{kGrant.beneficiary}};
  EXPECT_EQ(outcome(empty.plan_with_funding_sources(funded, {debit}, {release}, {}, {}, some)),
            "ConflictingFundingSources");
  // A debit of 499 falls one short of the growth of 500.
  EXPECT_EQ(outcome(empty.plan(funded, {debit_of(kGrant.grantor, kPrincipal - 1)}, {}, some)), "UnbalancedOffsets");
  // The offsets balance here, but a plan without a single authority requirement is refused.
  EXPECT_EQ(outcome(empty.plan(funded, {debit}, {}, {})), "InvalidState");
  EXPECT_EQ(outcome(empty.plan_with_funding_sources(funded, {}, {release}, {}, {}, some)), "planned");
  // The debit and the requirements are in order, so the refusal comes from the candidate itself: a
  // funded ledger cannot be at revision 0.
  LedgerParts broken = funded.parts();
  broken.revision = 0;
  EXPECT_EQ(outcome(empty.plan(Ledger::from_parts(broken), {debit}, {}, some)), "InvalidState");
}

}  // namespace
}  // namespace tesmir::native_qv_cash

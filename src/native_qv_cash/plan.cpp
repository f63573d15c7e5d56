// Transition planning: a plan never changes its base, and every offset it names balances the
// counted reserve of the base against that of the candidate exactly.
#include <limits>

#include "native_qv_cash/cash.hpp"

namespace tesmir::native_qv_cash {

namespace {

// Wraps the error once, so that a bare return converts to whichever Outcome type the caller
// declares.
std::unexpected<Error> err(Error e) { return std::unexpected(e); }

// The builtin reports a result that does not fit Amount, so a total that is too large becomes
// Overflow here instead of wrapping and passing a later comparison by accident.
Outcome<Amount> add(Amount a, Amount b) {
  Amount r = 0;
  if (__builtin_add_overflow(a, b, &r)) return err(Error::Overflow);
  return r;
}

// Works on lists whose items expose amount() as a method. An empty list yields start, and passing
// an earlier total as start lets two lists be added under one overflow check.
template <class List>
Outcome<Amount> sum(const List& items, Amount start = 0) {
  Amount total = start;
  for (const auto& item : items) {
    auto next = add(total, item.amount());
    if (!next) return next;
    total = *next;
  }
  return total;
}

}  // namespace

// First step of both prepare methods: it copies the ledger, raises the revision by one and records
// the execution. The callers then edit the copy, so this ledger stays as it was even when a later
// check refuses.
Outcome<Ledger> Ledger::start(std::uint64_t expected_revision, const Execution& execution) const {
  if (auto c = check(); !c) return err(c.error());
  // The caller must name the revision it read. With the ledger at 4, an expected 3 is refused, so
  // a decision made on older state cannot be applied.
  if (p_.revision != expected_revision) return err(Error::StaleState);
  if (is_zero(execution.id)) return err(Error::ZeroIdentity);
  // Execution times never go backwards; an equal time is a later transition in the same second.
  if (execution.chain_time < 0 || (p_.last_execution && execution.chain_time < p_.last_execution->chain_time))
    return err(Error::InvalidTime);
  // Without this test the increment below would wrap the revision to zero, which would look like a
  // new ledger.
  if (p_.revision == std::numeric_limits<std::uint64_t>::max()) return err(Error::RevisionCapacity);
  Ledger next = *this;
  next.p_.revision += 1;
  next.p_.last_execution = execution;
  return next;
}

// Builds a plan only if the money balances: liabilities before plus debits and releases must equal
// liabilities after plus credits. For example, 100 before with 20 debited matches 90 after with 30
// credited, as both sides are 120. A difference of one unit is refused.
Outcome<CashTransitionPlan> Ledger::plan_with_funding_sources(Ledger candidate, std::vector<NativeDebitPlan> debits,
                                                              std::vector<SuspenseReleasePlan> suspense_debits,
                                                              std::vector<ClockedSuspenseReleasePlan> clocked_debits,
                                                              std::vector<NativeCreditPlan> credits,
                                                              std::vector<AuthorityRequirement> requirements) const {
  if (auto c = candidate.check(); !c) return err(c.error());
  const std::size_t suspense = suspense_debits.size() + clocked_debits.size();
  // A suspense release of either sort must be the sole source of funds: one release beside one
  // native debit is refused, as are two releases. Several native debits without a release pass
  // this test.
  if (suspense > 1 || (suspense == 1 && !debits.empty())) return err(Error::ConflictingFundingSources);
  auto before = total_liabilities();
  if (!before) return err(before.error());
  auto after = candidate.total_liabilities();
  if (!after) return err(after.error());
  auto debited = sum(debits);
  if (!debited) return err(debited.error());
  auto released = sum(suspense_debits);
  // The clocked total continues from the suspense total, and an overflow in either sum leaves its
  // error in released for the check below.
  if (released) released = sum(clocked_debits, *released);
  if (!released) return err(released.error());
  Amount credited = 0;
  // Credits carry amount as a plain field rather than a method, so sum cannot take them.
  for (const NativeCreditPlan& c : credits) {
    auto next = add(credited, c.amount);
    if (!next) return err(next.error());
    credited = *next;
  }
  auto in = add(*before, *debited);
  if (in) in = add(*in, *released);
  if (!in) return err(in.error());
  auto out = add(*after, credited);
  if (!out) return err(out.error());
  if (*in != *out) return err(Error::UnbalancedOffsets);
  // A plan that asks for no authority is refused even when its amounts balance.
  if (requirements.empty()) return err(Error::InvalidState);
  // The plan takes its own copy of the base, against which into_candidate_if_base_matches can
  // later compare. The moves start only here, after the last use of the lists in the sums.
  CashTransitionPlan plan(*this, std::move(candidate));
  plan.debits_ = std::move(debits);
  plan.suspense_debits_ = std::move(suspense_debits);
  plan.clocked_debits_ = std::move(clocked_debits);
  plan.credits_ = std::move(credits);
  plan.requirements_ = std::move(requirements);
  plan.reserve_before_ = *before;
  plan.reserve_after_ = *after;
  return plan;
}

Outcome<CashTransitionPlan> Ledger::plan(Ledger candidate, std::vector<NativeDebitPlan> debits,
                                         std::vector<NativeCreditPlan> credits,
                                         std::vector<AuthorityRequirement> requirements) const {
  return plan_with_funding_sources(std::move(candidate), std::move(debits), {}, {}, std::move(credits),
                                   std::move(requirements));
}

// Sets the whole opening state in the candidate and balances it with one debit of the same amount
// from the grantor.
Outcome<CashTransitionPlan> Ledger::prepare_funding(std::uint64_t expected_revision, const Execution& execution,
                                                    const GrantTerms& grant, const NativeDebitPlan& debit) const {
  // A deed is funded once, whatever revision the caller believes it is at.
  if (p_.grant) return err(Error::AlreadyFunded);
  auto next = start(expected_revision, execution);
  if (!next) return err(next.error());
  if (is_zero(grant.grantor) || is_zero(grant.beneficiary) || is_zero(grant.grant_commitment))
    return err(Error::ZeroIdentity);
  // Maturity must lie strictly after funding: at chain time 500 the earliest accepted maturity is
  // 501.
  if (grant.maturity <= execution.chain_time) return err(Error::InvalidTime);
  if (debit.account() != grant.grantor) return err(Error::WrongDebitAccount);
  // This refers into next, so the edits must be finished before next is moved into the plan.
  LedgerParts& n = next->p_;
  n.grant = grant;
  n.funded_at = execution;
  n.binding_at = execution.chain_time;
  // Both start at the debited amount, but redemption clears only principal_cash and leaves
  // original_principal as the record of what was funded.
  n.original_principal = debit.amount();
  n.principal_cash = debit.amount();
  std::vector<AuthorityRequirement> requirements;
  requirements.emplace_back(requirement::GrantorAuthorization{grant.grantor, grant});
  requirements.emplace_back(requirement::NativeDebit{p_.identity, debit});
  return plan(std::move(*next), {debit}, {}, std::move(requirements));
}

// Pays the free cash to the beneficiary in one credit and leaves both cash fields at zero.
Outcome<CashTransitionPlan> Ledger::prepare_cash_redemption(std::uint64_t expected_revision,
                                                            const Execution& execution) const {
  if (!p_.grant) return err(Error::NotFunded);
  auto next = start(expected_revision, execution);
  if (!next) return err(next.error());
  // Refers to the base, not to next, so it is still valid after next has been moved away.
  const GrantTerms& grant = *p_.grant;
  // The maturity second itself is accepted, since only earlier times are refused.
  if (execution.chain_time < grant.maturity) return err(Error::NotMatured);
  auto amount = free_cash();
  if (!amount) return err(amount.error());
  if (*amount == 0) return err(Error::ZeroAmount);
  // Clearing both fields must lower the liabilities by exactly the free cash credited below, or
  // the plan fails with UnbalancedOffsets.
  next->p_.principal_cash = 0;
  next->p_.realized_cash = 0;
  std::vector<AuthorityRequirement> requirements;
  requirements.emplace_back(requirement::BeneficiaryAuthorization{grant.beneficiary});
  return plan(std::move(*next), {}, {NativeCreditPlan{grant.beneficiary, *amount}}, std::move(requirements));
}

// Takes the plan by value, so a call uses it up. If prior is no longer the plan's base, the
// candidate is dropped with the plan and the caller has to prepare again.
Outcome<Ledger> CashTransitionPlan::into_candidate_if_base_matches(CashTransitionPlan plan, const Ledger& prior) {
  if (!plan.is_based_on(prior)) return err(Error::StaleState);
  return std::move(plan.candidate_);
}

}  // namespace tesmir::native_qv_cash

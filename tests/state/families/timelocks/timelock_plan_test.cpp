// The lock planner on its own: a view and a request in, a refusal code or a plan out. Every
// plan it makes conserves the lock's amount, so the cases also check the plan's sum.
#include <gtest/gtest.h>

#include "core/wire_fixtures.hpp"
#include "state/families/timelocks/plan.hpp"

namespace tesmir::engine::lock {
namespace {
namespace timelock_plan_cases {

using tesmir::test::acct;

// The two are 100'000 seconds apart, so a window of 200'000 ends at 1'100'000 counted from
// creation and at 1'200'000 from maturity, and a wrong base shows.
constexpr Timestamp kCreated = 900'000, kUnlock = 1'000'000;

// A plain lock under the model: it does not roll and has no marker, claim window or cancellation
// window set. Tests change the fields they are about and rely on defaults for the rest.
LockTransitionView base_view() {
  LockTransitionView v;
  v.sender = acct(1);
  v.recipient_account_id = acct(2);
  v.recipient_key_account = acct(2);
  v.amount = 1'000;
  v.unlock_at = kUnlock;
  v.created_at = kCreated;
  v.maturity_acceptance_window_secs = 2'592'000;
  v.transferable = true;
  v.model = LockModel::TransitionV1;
  return v;
}

// What stays, what the escort gets back and what the legs pay must add up to the lock's amount. A
// sale's price is not part of this sum.
Balance total(const LockSettlementPlan& p) {
  Balance t = p.kept + p.escort_held;
  for (const Leg& l : p.legs) t += l.amount;
  return t;
}

// Passes `now` for both of the planner's time arguments and checks the sum of any plan before
// handing it back. `amount` carries the asking price in List requests.
Planned<LockSettlementPlan> plan(const LockTransitionView& v, RequestKind k, const AccountId& actor, Timestamp now,
                                 Balance amount = 0) {
  TransitionRequest r = TransitionRequest::by(k, actor);
  r.amount = amount;
  auto p = plan_lock_transition(v, r, now, now);
  if (p) {
    EXPECT_EQ(total(*p), v.amount) << request_name(k);
  }
  return p;
}

// A plan gives nullopt, which equals no number, so comparing with a code also fails when the
// request was wrongly accepted.
std::optional<std::uint8_t> code(const Planned<LockSettlementPlan>& p) {
  if (p) return std::nullopt;
  return p.error().code;
}

TEST(LockPlan, ClaimMaturityAndWindowsByTheirBase) {
  {
    const LockTransitionView v = base_view();
    auto early = plan(v, RequestKind::OrdinaryClaim, acct(2), kUnlock - 1);
    ASSERT_EQ(code(early), 3);
    EXPECT_EQ(early.error().time, kUnlock);
    auto on_time = plan(v, RequestKind::OrdinaryClaim, acct(2), kUnlock);
    ASSERT_TRUE(on_time);
    ASSERT_EQ(on_time->legs.size(), 1u);
    EXPECT_EQ(on_time->legs[0].destination, acct(2));
    EXPECT_EQ(on_time->legs[0].amount, 1'000u);
    EXPECT_EQ(on_time->next.state, NextState::Claimed);
    EXPECT_EQ(code(plan(v, RequestKind::OrdinaryClaim, acct(3), kUnlock)), 9);
  }
  // The same window measured from creation (no admitted terms) and from maturity (terms of kind 2).
  struct Case {
    bool terms_v2;
    Timestamp base;
  };
  for (const Case& c : {Case{false, kCreated}, Case{true, kUnlock}}) {
    LockTransitionView v = base_view();
    v.claim_window_secs = 200'000;
    v.terms_v2 = c.terms_v2;
    // The deadline itself is still in time and the next second is refused. Both deadlines lie past
    // maturity, so an early claim cannot be the reason.
    const Timestamp deadline = c.base + 200'000;
    EXPECT_TRUE(plan(v, RequestKind::OrdinaryClaim, acct(2), deadline)) << c.terms_v2;
    EXPECT_EQ(code(plan(v, RequestKind::OrdinaryClaim, acct(2), deadline + 1)), 11) << c.terms_v2;
  }
  // Without a claim window the acceptance window decides.
  const LockTransitionView v = base_view();
  // 2'592'000 seconds is 30 days, counted from maturity with the last second included. Its
  // refusal, 14, differs from the claim window's 11.
  EXPECT_TRUE(plan(v, RequestKind::OrdinaryClaim, acct(2), kUnlock + 2'592'000));
  EXPECT_EQ(code(plan(v, RequestKind::OrdinaryClaim, acct(2), kUnlock + 2'592'001)), 14);
}

TEST(LockPlan, RollingLocksRollAndGiveNotice) {
  LockTransitionView v = base_view();
  v.rolling = Rolling::WithTerm;
  v.term_seconds = 3'600;
  v.notice_seconds = 86'400;
  // The request comes from an account that is no party to the lock. Two terms of 3'600 have passed
  // exactly, and the new date must be later than now, so it is the third: 3 x 3'600 = 10'800.
  auto roll = plan(v, RequestKind::Maturity, acct(9), kUnlock + 7'200);
  ASSERT_TRUE(roll);
  EXPECT_EQ(roll->new_unlock_at, kUnlock + 10'800);
  EXPECT_EQ(roll->kept, 1'000u);
  EXPECT_TRUE(roll->legs.empty());
  EXPECT_EQ(code(plan(v, RequestKind::OrdinaryClaim, acct(2), kUnlock + 7'200)), 4);

  const Timestamp t = kUnlock + 5;
  // Cancelling a rolling lock pays nothing yet: it records the notice and a release date,
  // 1'000'005 + 86'400 = 1'086'405. No cancellation window is needed, unlike for a lock that does
  // not roll.
  auto notice = plan(v, RequestKind::Cancel, acct(1), t);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->next.state, NextState::CancelNotice);
  EXPECT_EQ(notice->next.cancelled_at, t);
  EXPECT_EQ(notice->next.release_at, t + 86'400);
  EXPECT_TRUE(notice->legs.empty());
  EXPECT_EQ(next_state_text(notice->next), "CancelNotice { cancelled_at: 1000005, release_at: 1086405 }");

  v.rolling = Rolling::WithoutTerm;
  v.term_seconds = 0;
  auto termless = plan(v, RequestKind::Maturity, acct(9), kUnlock);
  ASSERT_EQ(code(termless), 2);
  EXPECT_EQ(termless.error().terms, LockTermsRefusal::RollingWithoutTerm);
}

TEST(LockPlan, SecretLockWithoutWindowWaitsAWeekPastMaturityForItsFunder) {
  LockTransitionView v = base_view();
  v.marker = LockMarkerClass::Email;
  const Timestamp grace_end = kUnlock + 604'800;
  // The last second of the grace still refuses and reports when it ends; one second later the
  // funder gets the amount back.
  auto at_end = plan(v, RequestKind::FunderReclaim, acct(1), grace_end);
  ASSERT_EQ(code(at_end), 23);
  EXPECT_EQ(at_end.error().time, grace_end);
  auto after = plan(v, RequestKind::FunderReclaim, acct(1), grace_end + 1);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->legs.at(0).destination, acct(1));
  EXPECT_EQ(after->next.state, NextState::Reverted);
  EXPECT_EQ(code(plan(v, RequestKind::FunderReclaim, acct(2), grace_end + 1)), 9);
  // Refused although the lock has matured and its recipient asks: an ordinary claim is not enough
  // for a lock with this marker.
  EXPECT_EQ(code(plan(v, RequestKind::OrdinaryClaim, acct(2), kUnlock)), 5);
}

TEST(LockPlan, ReclaimForwardsOnlyAfterTheClaimWindow) {
  LockTransitionView v = base_view();
  v.claim_window_secs = 200'000;
  v.unclaimed = Unclaimed::Forward;
  v.forward_account = acct(7);
  const Timestamp deadline = kCreated + 200'000;
  // A claim is still good at the deadline, so the reclaim has to wait one second more and the two
  // never overlap.
  EXPECT_EQ(code(plan(v, RequestKind::FunderReclaim, acct(1), deadline)), 12);
  auto p = plan(v, RequestKind::FunderReclaim, acct(1), deadline + 1);
  ASSERT_TRUE(p);
  // The funder makes the request, but the amount goes to the forward account and not back to
  // account 1.
  EXPECT_EQ(p->legs.at(0).destination, acct(7));
  EXPECT_TRUE(p->legs.at(0).forward_at_reclaim);
}

TEST(LockPlan, EscortedLocksHoldTheirVelkinAndAnEmptyOneRefusesEverything) {
  LockTransitionView v = base_view();
  v.marker = LockMarkerClass::Escorted;
  v.amount = 0;
  // Walks the request kinds by value up to ExecutorCancel, so a kind added after it would not be
  // covered until this bound moves. The terms are refused whoever asks and whatever the kind.
  for (std::uint8_t k = 0; k <= static_cast<std::uint8_t>(RequestKind::ExecutorCancel); ++k) {
    auto p = plan(v, static_cast<RequestKind>(k), acct(2), kUnlock);
    ASSERT_EQ(code(p), 2) << request_name(static_cast<RequestKind>(k));
    EXPECT_EQ(p.error().terms, LockTermsRefusal::EscortUnderfunded);
  }

  v.amount = 5;
  auto claim = plan(v, RequestKind::OrdinaryClaim, acct(2), kUnlock);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->escort_held, 1u);
  EXPECT_EQ(claim->legs.at(0).amount, 4u);

  // An executor may never withdraw the escort's velkin.
  v.executor_managed = true;
  v.investable_basis_points = 10'000;
  v.has_lock_metadata = true;
  TransitionRequest r = TransitionRequest::by(RequestKind::ExecutorSubmit, acct(5));
  r.ceiling = 5;
  r.consent = true;
  r.amount = 5;
  // The ceiling of 5 and 10'000 basis points, which is 100 percent, both allow the whole amount,
  // so what refuses 5 here is the escort's velkin. Submitting 4 moves nothing yet: all 5 stay
  // kept.
  EXPECT_EQ(code(plan_lock_transition(v, r, kUnlock, kUnlock)), 31);
  r.amount = 4;
  auto submitted = plan_lock_transition(v, r, kUnlock, kUnlock);
  ASSERT_TRUE(submitted);
  EXPECT_EQ(submitted->next.state, NextState::PendingExecutor);
  EXPECT_EQ(submitted->kept, 5u);
}

// The lent velkin is returned once: with the withdrawal that empties the lock, not with each
// partial one before it.
TEST(LockPlan, AnExecutorFinalisationReturnsTheEscortVelkinOnlyWithTheLastWithdrawal) {
  LockTransitionView v = base_view();
  v.marker = LockMarkerClass::Escorted;
  v.amount = 10;
  v.phase = LockPhase::ExecutorPending;
  v.phase_time_a = static_cast<std::uint64_t>(kUnlock);
  // Builds its own request because `plan` has no destination to pass, so it repeats the sum check.
  // It captures `v` by reference and sees the amount lowered further down.
  const auto finalise = [&](Balance amount) {
    TransitionRequest r = TransitionRequest::by(RequestKind::ExecutorFinalize, acct(5));
    r.amount = amount;
    r.destination = acct(6);
    auto p = plan_lock_transition(v, r, kUnlock, kUnlock);
    if (p) {
      EXPECT_EQ(total(*p), v.amount);
    }
    return p;
  };
  struct Case {
    Balance withdrawal, paid, kept, held;
    NextState next;
  };
  // Paid, kept and held add up to 10 in each row: 3 + 7 + 0, then 9 + 0 + 1 twice.
  const Case cases[] = {
      {3, 3, 7, 0, NextState::Pending},             // the velkin stays in the lock
      {9, 9, 0, 1, NextState::ExecutorWithdrawn},   // only the velkin was left: it goes home
      {10, 9, 0, 1, NextState::ExecutorWithdrawn},  // lowered to leave the velkin
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<std::uint64_t>(c.withdrawal));
    auto p = finalise(c.withdrawal);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->legs.size(), 1u);
    EXPECT_EQ(p->legs[0].amount, c.paid);
    EXPECT_EQ(p->kept, c.kept);
    EXPECT_EQ(p->escort_held, c.held);
    EXPECT_EQ(p->next.state, c.next);
  }
  // What the partial withdrawal left is emptied later with the velkin returned then, once.
  v.amount = 7;
  // 6 of 7 leaves just the velkin, so this withdrawal empties the lock and releases it.
  auto last = finalise(6);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->escort_held, 1u);
  EXPECT_EQ(last->next.state, NextState::ExecutorWithdrawn);
}

TEST(LockPlan, ListingAndPurchaseMoveOnlyTheClaimRight) {
  LockTransitionView v = base_view();
  const Timestamp now = kUnlock - 100;
  EXPECT_EQ(code(plan(v, RequestKind::List, acct(3), now, 50)), 9);
  EXPECT_EQ(code(plan(v, RequestKind::List, acct(2), now, 0)), 21);
  v.earliest_transfer_date = static_cast<std::uint64_t>(now + 1);
  EXPECT_EQ(code(plan(v, RequestKind::List, acct(2), now, 50)), 18);
  // The date itself is early enough: a listing is refused up to the second before it.
  v.earliest_transfer_date = static_cast<std::uint64_t>(now);
  auto listed = plan(v, RequestKind::List, acct(2), now, 50);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->next.state, NextState::ForSale);
  EXPECT_EQ(listed->next.ask_price, 50u);

  v.phase = LockPhase::Listed;
  v.phase_time_a = static_cast<std::uint64_t>(now);
  // For a listed lock this field holds the asking price, which the purchase below reports as its
  // sale price of 50.
  v.phase_time_b = 50;
  EXPECT_EQ(code(plan(v, RequestKind::Buy, acct(2), now)), 20);
  // At maturity the lock can no longer be bought, though it is still listed; 100 seconds earlier
  // the same purchase is planned.
  EXPECT_EQ(code(plan(v, RequestKind::Buy, acct(4), kUnlock)), 19);
  auto bought = plan(v, RequestKind::Buy, acct(4), now);
  ASSERT_TRUE(bought);
  ASSERT_TRUE(bought->sale);
  EXPECT_EQ(bought->sale->seller, acct(2));
  EXPECT_EQ(bought->sale->buyer, acct(4));
  EXPECT_EQ(bought->sale->price, 50u);
  EXPECT_EQ(bought->new_recipient, acct(4));
  // The full 1'000 stays in the lock with no leg, and the price of 50 appears only in `sale`, so
  // the sum check holds.
  EXPECT_EQ(bought->kept, 1'000u);
  EXPECT_TRUE(bought->legs.empty());

  v.phase = LockPhase::Terminal;
  for (RequestKind k : {RequestKind::OrdinaryClaim, RequestKind::Buy, RequestKind::Cancel})
    EXPECT_EQ(code(plan(v, k, acct(2), now)), 0) << request_name(k);
}

TEST(LockPlan, CancelHonoursTheWindowOfALockThatDoesNotRoll) {
  LockTransitionView v = base_view();
  // Without a cancellation window even the sender is refused at the very second of creation.
  EXPECT_EQ(code(plan(v, RequestKind::Cancel, acct(1), kCreated)), 16);
  v.cancellation_window_secs = 600;
  EXPECT_EQ(code(plan(v, RequestKind::Cancel, acct(2), kCreated)), 9);
  auto inside = plan(v, RequestKind::Cancel, acct(1), kCreated + 600);
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->legs.at(0).destination, acct(1));
  EXPECT_EQ(inside->next.state, NextState::Cancelled);
  EXPECT_EQ(code(plan(v, RequestKind::Cancel, acct(1), kCreated + 601)), 15);
}

TEST(LockPlan, NextMaturityAndSaturation) {
  LockTransitionView v = base_view();
  v.rolling = Rolling::WithTerm;
  v.term_seconds = 3'600;
  EXPECT_EQ(lock_next_maturity(v, kUnlock - 1), kUnlock);
  // The result must lie after the given time, so at the unlock second itself the answer is already
  // the next term's date.
  EXPECT_EQ(lock_next_maturity(v, kUnlock), kUnlock + 3'600);
  EXPECT_EQ(lock_next_maturity(v, kUnlock + 3'599), kUnlock + 3'600);
  v.term_seconds = std::numeric_limits<std::uint64_t>::max();
  // A term too large to add gives the largest Timestamp instead of wrapping round to an earlier
  // date.
  EXPECT_EQ(lock_next_maturity(v, kUnlock), std::numeric_limits<Timestamp>::max());
  EXPECT_EQ(saturating_add(std::numeric_limits<Timestamp>::max() - 1, 5), std::numeric_limits<Timestamp>::max());
}

}  // namespace timelock_plan_cases
}  // namespace
}  // namespace tesmir::engine::lock

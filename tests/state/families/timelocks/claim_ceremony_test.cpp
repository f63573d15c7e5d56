// The claim ceremony on the development chain: lanes fixed from the oracle price, bonds by
// lane, commit, reveal in time or slashed, challenge, finalisation, and the resolution of
// ambiguous and challenged locks, with the conservation check passing after every step.
#include <gtest/gtest.h>

#include <limits>

#include "state/engine/claim_chain.hpp"
#include "state/families/timelocks/claim_lanes.hpp"

namespace tesmir::engine::testing {
namespace {
namespace claim_ceremony_cases {

namespace st = records::timelock_status;
using records::ClaimLane;

// One QV is 1,000,000 velkins. Amounts and bonds below are in velkins, so a bond written as
// 10'000'000 is 10 QV.
constexpr Balance kQv = 1'000'000;
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// ---------------------------------------------------------------- lanes

TEST(ClaimLanesArithmetic, ValueSaturatesAndWindowsScale) {
  struct Case {
    Balance amount;
    std::optional<std::uint64_t> price;
    std::uint64_t value;
  };
  // The value is whole QV times the price in cents: 1,000 QV at 99 gives 99,000. An absent price
  // and a price of zero are opposites: the first yields the maximum, the second yields zero, even
  // for a QV count that does not fit 64 bits.
  const Case cases[] = {
      {1'000 * kQv, std::nullopt, kMaxU64},  // no snapshot
      {1'000 * kQv, 99, 99'000},
      {1'000 * kQv + 999'999, 100, 100'000},   // part of a QV does not count
      {2 * kQv, kMaxU64, kMaxU64},             // past 2^64: saturates
      {(Balance{1} << 70) * kQv, 1, kMaxU64},  // the QV count itself past 64 bits
      {(Balance{1} << 70) * kQv, 0, 0},
  };
  // Balance is wider than 64 bits, so the cast serves the failure message only and keeps just the
  // low bits: 2^70 QV prints as 0.
  for (const Case& c : cases)
    EXPECT_EQ(claim_value_cents(c.amount, c.price), c.value) << static_cast<std::uint64_t>(c.amount / kQv);

  // A threshold belongs to the lane above it: 99,999 cents is still Trivial, 100,000 is already
  // Standard. The saturated value lands in Elevated, the strictest lane.
  const LaneThresholds t;
  EXPECT_EQ(t.lane_of(99'999), ClaimLane::Trivial);
  EXPECT_EQ(t.lane_of(100'000), ClaimLane::Standard);
  EXPECT_EQ(t.lane_of(5'000'000), ClaimLane::Elevated);
  EXPECT_EQ(t.lane_of(kMaxU64), ClaimLane::Elevated);
  // 1,000 basis points of the 604,800 s Trivial window are 604,800 * 1,000 / 10,000 = 60,480 s.
  // Without a scale the lane keeps its full window, 21 days for Elevated.
  EXPECT_EQ(t.challenge_window(ClaimLane::Trivial, 1'000), 60'480);
  EXPECT_EQ(t.challenge_window(ClaimLane::Elevated, std::nullopt), 1'814'400);
}

using ClaimLanesChain = ClaimChain;

// Each lane's minimum bond: one velkin less is refused naming the minimum, the minimum passes.
TEST_F(ClaimLanesChain, LaneByPriceAndItsMinimumBond) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> price;
    Balance amount;
    ClaimLane lane;
    std::uint64_t value;
    Balance min_bond;
  };
  // The row without a price has to come first: the rows share one chain, and a price set by an
  // earlier row would break the check that no snapshot is stored. The priced rows sit on the lane
  // borders, for example 1,000 QV at 5,000 cents = 5,000,000, the first Elevated value.
  const Case cases[] = {
      {"no snapshot", std::nullopt, 1'000 * kQv, ClaimLane::Elevated, kMaxU64, 500'000'000},
      {"99 cents", 99, 1'000 * kQv, ClaimLane::Trivial, 99'000, 10'000'000},
      {"100 cents", 100, 1'000 * kQv, ClaimLane::Standard, 100'000, 100'000'000},
      {"5,000,000 cents", 5'000, 1'000 * kQv, ClaimLane::Elevated, 5'000'000, 500'000'000},
      {"past 2^64", kMaxU64, 2 * kQv, ClaimLane::Elevated, kMaxU64, 500'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.price) {
      price(*c.price);
    } else {
      // The read returns an optional inside a result. The assertion wants both a read that
      // succeeded and an entry that is absent, so a store error cannot pass for a chain without a
      // price.
      auto snapshot =
          state::get_oracle_snapshot(*w.db, state::ByteView(reinterpret_cast<const std::uint8_t*>("QV/USD"), 6));
      ASSERT_TRUE(snapshot && !*snapshot);
    }
    const Bytes32 id = claim_lock(c.amount, recipient());
    ok(funder(), {open(id)});
    // Lane and value are recorded when the claim is opened, before any bond is posted. The commits
    // below are judged against what is read back here.
    const records::ClaimState opened = claim(id);
    EXPECT_EQ(records::claim_lane(opened.lane), c.lane);
    EXPECT_EQ(opened.v_claim_snapshot, c.value);
    EXPECT_TRUE(std::holds_alternative<st::ClaimOpen>(lock(id).status));
    // The same claim takes the full minimum right afterwards, which shows that the refused commit
    // neither advanced the claim nor kept the short bond.
    refused(recipient(), {commit(id, c.min_bond - 1)},
            "claim bond below minimum (" + std::to_string(static_cast<std::uint64_t>(c.min_bond)) +
                " Velkins required for this lane)");
    ok(recipient(), {commit(id, c.min_bond)});
    EXPECT_EQ(claim(id).commit_bond, c.min_bond);
    expect_supply_whole();
  }
}

// ---------------------------------------------------------------- the ceremony

using ClaimCeremony = ClaimChain;

TEST_F(ClaimCeremony, AnAgentCommitsRevealsInTimeAndIsPaidAfterTheWindow) {
  price(99);  // Trivial: reveal and challenge windows of 604,800 s
  const Balance amount = 1'000 * kQv, bond = 10'000'000;
  const Bytes32 id = claim_lock(amount, recipient());
  ok(agent(), {open(id)});  // anyone may open
  refused(agent(), {commit(id, bond)}, "claim agent not authorized by recipient");
  // Authorising the same agent twice in one transaction is accepted and leaves a single entry, so
  // one revocation is later enough to empty the list.
  ok(recipient(), {authorize(agent().id), authorize(agent().id)});
  auto account = w.db->get_account(recipient().id);
  ASSERT_TRUE(account && *account);
  EXPECT_EQ((*account)->authorized_claim_agents, std::vector<AccountId>{agent().id});

  const Balance agent_before = balance(agent().id);
  ok(agent(), {commit(id, bond)});
  // Kept as a copy because the calls that follow move now, while the reveal window is measured
  // from the commit.
  const Timestamp committed_at = now;
  EXPECT_EQ(balance(agent().id), agent_before - bond);
  // The agent made the commit, so the reveal is the agent's as well: even the recipient, whose
  // lock it is, is turned away.
  refused(recipient(), {reveal(id)}, "operation not permitted under current auth policy");

  ok_at(agent(), {reveal(id)}, committed_at + 604'800);  // the last second of the window
  const Timestamp revealed_at = now;
  EXPECT_EQ(lock(id).status, records::TimeLockStatus(st::ClaimRevealed{revealed_at}));
  EXPECT_EQ(claim(id).revealed_payload, payload());

  // The last second of the window still belongs to challengers. With a window of 604,800 s,
  // finalising is refused at revealed_at + 604,800 and accepted from revealed_at + 604,801.
  refused(funder(), {finalize(id)}, "challenge window has not yet closed", revealed_at + 604'800);
  const Balance recipient_before = balance(recipient().id), agent_mid = balance(agent().id);
  // The second finalisation sees that the first has already taken the lock, and the whole
  // transaction falls with it. Nothing is paid, so the single finalisation in the same second
  // still succeeds and the balances read above stay valid.
  refused(funder(), {finalize(id), finalize(id)}, "time-lock already claimed", revealed_at + 604'801);
  ok_at(funder(), {finalize(id)}, revealed_at + 604'801);
  EXPECT_EQ(balance(recipient().id), recipient_before + amount);
  EXPECT_EQ(balance(agent().id), agent_mid + bond);
  const records::ClaimState done = claim(id);
  // The bond is cleared from the record once it is back with the agent. Were it left there, the
  // supply check would count it both in the claim and in the agent's balance.
  EXPECT_EQ(done.commit_bond, 0u);
  EXPECT_EQ(done.recipient_notification, "paid at your request to agent " + agent().id.to_b58());
  EXPECT_EQ(lock(id).status, records::TimeLockStatus(st::ClaimFinalized{recipient().id, now}));
  expect_supply_whole();

  // Revoking the agent removes it; revoking an agent that is not listed changes nothing.
  ok(recipient(), {revoke(agent().id), revoke(challenger().id)});
  EXPECT_TRUE((*w.db->get_account(recipient().id))->authorized_claim_agents.empty());
}

// A late or mismatching reveal forfeits the bond: the recipient gets the lock and the
// prevailing share, the node-rewards pool the rest, and the claim record no longer counts it.
TEST_F(ClaimCeremony, SlashesPayTheLockAndSplitTheBond) {
  struct Case {
    const char* name;
    std::optional<std::string> share_bps;
    Timestamp reveal_delay;
    bool wrong_payload;
    records::SlashReason reason;
    Balance to_recipient, to_pool;
  };
  // The bond is ten times the Trivial minimum, which keeps the split in round figures: the
  // recipient gets 90 QV and the pool 10 QV. A configured share of 12,000 basis points is held to
  // 100%, so the recipient gets all 100 QV and never more than was posted.
  const Balance bond = 100 * kQv;
  const Case cases[] = {
      {"late by one second", std::nullopt, 604'801, false, records::SlashReason::RevealTimeout, 90 * kQv, 10 * kQv},
      {"one byte off", std::nullopt, 10, true, records::SlashReason::RevealHashMismatch, 90 * kQv, 10 * kQv},
      {"share above 100%", "12000", 10, true, records::SlashReason::RevealHashMismatch, 100 * kQv, 0},
  };
  price(99);
  const Balance amount = 1'000 * kQv;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The setting stays in the store for the rows after it, so the row that overrides the share
    // must remain the last one. The rows before it rely on the default split.
    if (c.share_bps) meta("contest_forfeit_prevailing_share_bps", *c.share_bps);
    const Bytes32 id = claim_lock(amount, recipient());
    const Timestamp committed_at = committed(id, agent(), bond);
    Bytes p = payload();
    // Flipping one bit is enough to make the payload differ from the one committed to.
    if (c.wrong_payload) p.back() ^= 1;
    const Balance recipient_before = balance(recipient().id), pool_before = pool(), agent_before = balance(agent().id);
    // A slash is a transaction that succeeds. A refusal would leave the state untouched, and the
    // bond could then not be forfeited.
    ok_at(agent(), {reveal(id, p)}, committed_at + c.reveal_delay);
    EXPECT_EQ(lock(id).status, records::TimeLockStatus(st::ClaimSlashed{c.reason, now}));
    EXPECT_EQ(balance(recipient().id), recipient_before + amount + c.to_recipient);
    EXPECT_EQ(pool(), pool_before + c.to_pool);
    // The balance was read after the commit had taken the bond, so an unchanged balance means that
    // nothing came back to the agent.
    EXPECT_EQ(balance(agent().id), agent_before);
    EXPECT_EQ(claim(id).commit_bond, 0u);
    expect_supply_whole();
    refused(agent(), {reveal(id)}, "invalid claim state transition");
  }
}

TEST_F(ClaimCeremony, ChallengeWindowScaledByTheLockAndTheChallengeBond) {
  price(99);
  const Balance bond = 10'000'000;
  // challenge_window_bps 1,000 on a Trivial claim: 60,480 s.
  const Bytes32 late = claim_lock(1'000 * kQv, recipient(), false, 1'000);
  // Two locks are needed because the two endings exclude each other: one is finalised after its
  // window closes, the other is challenged in the last second of its window.
  const Bytes32 held = claim_lock(1'000 * kQv, recipient(), false, 1'000);
  committed(late, recipient(), bond);
  ok(recipient(), {reveal(late)});
  const Timestamp late_revealed = now;
  committed(held, recipient(), bond);
  ok(recipient(), {reveal(held)});
  const Timestamp held_revealed = now;

  // At 60,481 s the challenge is refused and the finalisation below accepted, so the two windows
  // meet without overlapping.
  refused(challenger(), {challenge(late, 2 * bond)}, "challenge window has expired", late_revealed + 60'481);
  // The recipient was its own agent: lock and bond in one credit, and no notification.
  const Balance recipient_before = balance(recipient().id);
  ok_at(funder(), {finalize(late)}, late_revealed + 60'481);
  EXPECT_EQ(balance(recipient().id), recipient_before + 1'000 * kQv + bond);
  EXPECT_FALSE(claim(late).recipient_notification);
  // A challenge must post at least twice the commit bond, here 2 * 10,000,000 = 20,000,000. The
  // commit bond equals the lane's minimum in this test, so twice the one is also twice the other.
  refused(challenger(), {challenge(held, 2 * bond - 1)},
          "claim bond below minimum (20000000 Velkins required for this lane)", held_revealed + 60'480);
  const Balance before = balance(challenger().id);
  ok_at(challenger(), {challenge(held, 2 * bond)}, held_revealed + 60'480);
  EXPECT_EQ(balance(challenger().id), before - 2 * bond);
  const records::ClaimState c = claim(held);
  EXPECT_EQ(c.challenger, challenger().id);
  EXPECT_EQ(c.challenge_bond, 2 * bond);
  EXPECT_EQ(lock(held).status, records::TimeLockStatus(st::ClaimChallenged{now}));
  // A challenge takes the claim off the ordinary path: finalize refuses it with this error,
  // whatever the window says. Such a claim ends through resolve, as the resolution tests show.
  refused(funder(), {finalize(held)}, "feature not active: v2_claim_challenged_adjudication");
  expect_supply_whole();
}

// A later action of a transaction sees what an earlier one staged: a second bond on one claim
// is refused instead of being taken twice, a lock exit cannot pay out a lock the ceremony
// holds, and steps that follow one another in order go through in one transaction.
TEST_F(ClaimCeremony, ActionsOfOneTransactionSeeEachOthersSteps) {
  enum class From { Matured, Open, Committed, Revealed };
  struct Case {
    const char* name;
    From from;
    // The number is an index into the world's keys, so the sender can be looked up directly below.
    int sender;  // 0 funder, 1 recipient, 3 challenger
    std::vector<int> steps;  // 0 open, 1 commit, 2 reveal, 3 challenge, 4 cancel
    std::optional<std::string> refusal;
    // A function rather than a value, because the expected status carries the transaction's time,
    // known only after it ran. Rows that expect a refusal leave it null, and the refusal branch
    // does not call it.
    records::TimeLockStatus (*status)(Timestamp at);
  };
  const Balance bond = 10'000'000;
  const Case cases[] = {
      {"commit twice", From::Open, 1, {1, 1}, "invalid claim state transition", nullptr},
      {"challenge twice", From::Revealed, 3, {3, 3}, "invalid claim state transition", nullptr},
      {"open then cancel", From::Matured, 0, {0, 4}, "invalid claim state transition", nullptr},
      {"open then commit", From::Matured, 1, {0, 1}, std::nullopt,
       [](Timestamp at) { return records::TimeLockStatus(st::ClaimCommitted{at}); }},
      {"commit then reveal", From::Open, 1, {1, 2}, std::nullopt,
       [](Timestamp at) { return records::TimeLockStatus(st::ClaimRevealed{at}); }},
  };
  price(99);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes32 id = claim_lock(1'000 * kQv, recipient());
    if (c.from != From::Matured) ok(funder(), {open(id)});
    // The starting states build on one another: Revealed passes through open, commit and reveal,
    // each in its own transaction. The recipient acts for itself, so no agent has to be
    // authorised.
    if (c.from == From::Committed || c.from == From::Revealed) ok(recipient(), {commit(id, bond)});
    if (c.from == From::Revealed) ok(recipient(), {reveal(id)});
    std::vector<Action> actions;
    for (int step : c.steps) {
      switch (step) {
        case 0: actions.push_back(open(id)); break;
        case 1: actions.push_back(commit(id, bond)); break;
        case 2: actions.push_back(reveal(id)); break;
        case 3: actions.push_back(challenge(id, 2 * bond)); break;
        default: actions.push_back(Action(CancelTimeLock{lid(id)})); break;
      }
    }
    const DevKey& by = w.keys[static_cast<std::size_t>(c.sender)];
    if (c.refusal) {
      // The first action of each refused pair would be valid alone. An unchanged status therefore
      // shows that it was dropped together with the second.
      const records::TimeLockContract before = lock(id);
      refused(by, std::move(actions), *c.refusal);
      EXPECT_EQ(lock(id).status, before.status);
    } else {
      const Balance before = balance(by.id);
      ok(by, std::move(actions));
      // Both steps carry the time of their transaction, so the expected status is built from now.
      // Exactly one bond has left the sender.
      EXPECT_EQ(lock(id).status, c.status(now));
      EXPECT_EQ(claim(id).commit_bond, bond);
      EXPECT_EQ(balance(by.id), before - bond);
    }
    expect_supply_whole();
  }
}

// ---------------------------------------------------------------- resolution

using ClaimResolve = ClaimChain;

TEST_F(ClaimResolve, AChallengedClaimResolvesAfterThirtyDaysReturningBothBonds) {
  price(99);
  const Balance amount = 1'000 * kQv, bond = 10'000'000;
  const Bytes32 id = claim_lock(amount, recipient());
  committed(id, agent(), bond);
  ok(agent(), {reveal(id)});
  // The challenger posts more than the required double, so the check below tells a return of the
  // full bond from a return of the minimum.
  ok(challenger(), {challenge(id, 3 * bond)});
  const Timestamp challenged_at = now;
  // The thirty days, 2,592,000 s, run from the challenge and not from the reveal. One second less
  // is refused.
  refused(funder(), {resolve(id)}, "ambiguity resolution timeout has not been reached", challenged_at + 2'591'999);
  // Both bonds have already been taken here, so each party's gain below is exactly what the
  // resolution pays out.
  const Balance r0 = balance(recipient().id), a0 = balance(agent().id), c0 = balance(challenger().id);
  ok_at(funder(), {resolve(id)}, challenged_at + 2'592'000);
  EXPECT_EQ(balance(recipient().id), r0 + amount);
  EXPECT_EQ(balance(agent().id), a0 + bond);
  EXPECT_EQ(balance(challenger().id), c0 + 3 * bond);
  const records::ClaimState c = claim(id);
  EXPECT_EQ(c.commit_bond, 0u);
  EXPECT_EQ(c.challenge_bond, 0u);
  EXPECT_EQ(lock(id).status, records::TimeLockStatus(st::ClaimFinalized{recipient().id, now}));
  expect_supply_whole();
  refused(funder(), {resolve(id)}, "invalid claim state transition");
}

TEST_F(ClaimResolve, AnUnidentifiedBeneficiaryWaitsFromItsFlag) {
  const Balance amount = 500 * kQv;
  const Bytes32 id = claim_lock(amount, recipient(), /*ambiguous=*/true);
  ok(funder(), {open(id)});
  const Timestamp flagged_at = now;
  EXPECT_EQ(lock(id).status, records::TimeLockStatus(st::Ambiguous{flagged_at}));
  // Opening such a lock only flags it. No claim record is created, so there is no lane and no
  // bond, and the resolution works from the lock's status alone.
  EXPECT_FALSE(*state::get_claim_state(*w.db, id));
  refused(funder(), {resolve(id)}, "ambiguity resolution timeout has not been reached", flagged_at + 2'591'999);
  // A second resolution in the same transaction would read the unchanged stored lock.
  refused(recipient(), {resolve(id), resolve(id)}, "time-lock already claimed", flagged_at + 2'592'000);
  const Balance before = balance(recipient().id);
  // No time is passed: the call relies on the refused attempt before it having already brought the
  // chain to the due second.
  ok(recipient(), {resolve(id)});  // credited in the sender's own working copy
  EXPECT_EQ(balance(recipient().id), before + amount);
  EXPECT_EQ(lock(id).status, records::TimeLockStatus(st::ClaimFinalized{recipient().id, now}));
  expect_supply_whole();
}

TEST_F(ClaimResolve, OtherStatusesAndSettledLocksAreRefused) {
  const Bytes32 open_lock = claim_lock(10 * kQv, recipient());
  ok(funder(), {open(open_lock)});
  // The jump goes past the thirty days, so the refusal comes from the status and not from a
  // timeout still running.
  jump(now + 2'592'100);
  refused(funder(), {resolve(open_lock)}, "invalid claim state transition");
  const Bytes32 plain = claim_lock(10 * kQv, recipient());
  refused(funder(), {finalize(plain)}, "claim not found for lock: TL:" + crypto::hex_encode(plain));
}

}  // namespace claim_ceremony_cases
}  // namespace
}  // namespace tesmir::engine::testing

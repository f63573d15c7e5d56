// Opening, withdrawing and counting Commons proposals through signed transactions on the
// development genesis, where nothing can put a person on the roll: every count ends short of
// participation and the bond comes back, exactly once.
#include <gtest/gtest.h>

#include <functional>

#include "core/actions/accounts.hpp"
#include "state/engine/supply_check.hpp"
#include "state/engine/commons_fixture.hpp"

namespace tesmir::engine::testing {
namespace {

using records::ProposalStatus;

// Follows the bond from the opening to its return, by count or by withdrawal, and checks balances,
// stored text and the proposal index along the way. Time drives the proposal: a transaction or
// tick that reaches a due moment first opens or counts what is due, then does its own work. A
// withdrawal is accepted only before the opening and a count comes only at or after the close, so
// a proposal takes one path or the other. Each test builds its own world, so no state passes
// between them.
TEST(CommonsProposals, AdvisoryTakesTheBondFreezesAnEmptyRollAndReturnsTheBondAtTheCount) {
  CommonsWorld w;
  const Timestamp t = w.next();
  const Bytes32 id = pid(0x11);
  const Balance before = w.balance_of(w.proposer.id);
  ASSERT_EQ(message_of(w.run(w.proposer, {open_action(w.proposer, id, t + kWeek, t + 2 * kWeek)}, t)), "ok");
  // The balance falls by exactly the bond, so opening a proposal costs nothing on top of it.
  EXPECT_EQ(before - w.balance_of(w.proposer.id), kBond);
  EXPECT_EQ(w.bonds_held(), kBond);
  auto p = w.proposal(id);
  EXPECT_EQ(p.status, ProposalStatus::Notice);
  EXPECT_EQ(p.admitted_at, t);
  // The activation time is fixed at the opening, as the close plus 14,400 seconds, even for an
  // advisory proposal.
  EXPECT_EQ(p.activation_at, t + 2 * kWeek + 14'400);
  EXPECT_EQ(p.deposit_funder, w.proposer.id.bytes);
  // Matching the raw text pins the field order and the explicit nulls, which a comparison of
  // parsed fields would not notice.
  EXPECT_NE(w.raw_proposal(id).find("\"status\":\"Notice\",\"electorate\":null,\"ballots\":{},\"ballot_count\":0,"
                                    "\"tally\":null,"),
            std::string::npos);
  EXPECT_NE(w.raw_proposal(id).find("\"deposit_refunded_at\":null,\"terminal_reason\":null,"), std::string::npos);
  EXPECT_EQ(w.meta(records::kCommonsProposalIndexKey), "[" + json::encode(id) + "]");

  // One second before the opening nothing may move; the next tick lands on the boundary and must.
  ASSERT_EQ(message_of(w.tick(t + kWeek - 1)), "ok");
  EXPECT_EQ(w.proposal(id).status, ProposalStatus::Notice);
  ASSERT_EQ(message_of(w.tick(t + kWeek)), "ok");
  p = w.proposal(id);
  EXPECT_EQ(p.status, ProposalStatus::Voting);
  ASSERT_TRUE(p.electorate);
  EXPECT_TRUE(p.electorate->empty());
  // A frozen but empty roll is stored as {} and an unfrozen one as null, so the two states remain
  // distinct in storage.
  EXPECT_NE(w.raw_proposal(id).find("\"electorate\":{},"), std::string::npos);

  // The count runs days late and still records the close as the refund time.
  const Balance mid = w.balance_of(w.proposer.id);
  ASSERT_EQ(message_of(w.tick(t + 2 * kWeek + 3 * 86'400)), "ok");
  p = w.proposal(id);
  EXPECT_EQ(p.status, ProposalStatus::InsufficientParticipation);
  ASSERT_TRUE(p.tally);
  // With nobody on the roll the tally is all zeros, and that counts as missed participation, not
  // as a pass or a rejection.
  EXPECT_EQ(*p.tally, records::commons_tally(0, 0, 0, 0));
  EXPECT_EQ(p.deposit_refunded_at, t + 2 * kWeek);
  EXPECT_EQ(w.balance_of(w.proposer.id) - mid, kBond);
  EXPECT_EQ(w.bonds_held(), 0u);
  // Another tick past the close must find the proposal finished and leave the balance alone.
  ASSERT_EQ(message_of(w.tick(t + 3 * kWeek)), "ok");
  EXPECT_EQ(w.balance_of(w.proposer.id) - mid, kBond) << "paid once";
  auto audit = assert_absolute_supply_invariant(*w.db);
  ASSERT_TRUE(audit);
  EXPECT_FALSE(*audit) << **audit;
}

TEST(CommonsProposals, OpeningRefusals) {
  CommonsWorld w;
  const Timestamp t = w.next();
  // Gives the "same id" row something to collide with, and is the one admission the counter at the
  // end should show.
  ASSERT_EQ(message_of(w.run(w.proposer, {open_action(w.proposer, pid(1), t + kWeek, t + 2 * kWeek)}, t)), "ok");
  const std::string bounds = "Commons notice or voting duration outside constitutional bounds";
  // Picks a key that is not the proposer, whichever position the proposer holds in the list.
  const DevKey& other = w.keys.at(0).id == w.proposer.id ? w.keys.at(1) : w.keys.at(0);
  struct Case {
    const char* name;
    // A function instead of a ready action, because each row runs at a later time. Built once up
    // front, the notice would shrink below a week and rows meant for other checks would fail on
    // the bounds.
    std::function<Action(Timestamp)> make;
    std::string want;
  };
  // The duration rows sit one second outside each limit: notice of at least kWeek, and a window
  // between kWeek and 2,592,000 seconds. Other rows keep legal times so that they reach the check
  // they name.
  const Case cases[] = {
      {"notice one second short", [&](Timestamp n) { return open_action(w.proposer, pid(2), n + kWeek - 1, n + 2 * kWeek); }, bounds},
      {"window one second short", [&](Timestamp n) { return open_action(w.proposer, pid(2), n + kWeek, n + 2 * kWeek - 1); }, bounds},
      {"window one second long", [&](Timestamp n) { return open_action(w.proposer, pid(2), n + kWeek, n + kWeek + 2'592'001); }, bounds},
      {"close before open", [&](Timestamp n) { return open_action(w.proposer, pid(2), n + 2 * kWeek, n + kWeek); }, bounds},
      {"same id", [&](Timestamp n) { return open_action(w.proposer, pid(1), n + kWeek, n + 2 * kWeek); }, "Commons proposal id already exists"},
      {"proposer not sender", [&](Timestamp n) { return open_action(other, pid(2), n + kWeek, n + 2 * kWeek); }, "Commons proposer is not authenticated sender"},
      {"constitutional parameter", [&](Timestamp n) {
         return open_action(w.proposer, pid(2), n + kWeek, n + 2 * kWeek,
                            governance_effect::ParamUpdate{"governance_proposal_bond_velkins", 1, std::nullopt});
       }, "Commons parameter is constitutional or unknown"},
      {"parameter out of bounds", [&](Timestamp n) {
         return open_action(w.proposer, pid(2), n + kWeek, n + 2 * kWeek,
                            governance_effect::ParamUpdate{"schema_bond_velkins", 0, std::nullopt});
       }, "Commons parameter outside bounds"},
      {"activation one second inside the post-tally delay", [&](Timestamp n) {
         // The requested activation is 14,399 seconds after the close, one second less than the
         // delay requires.
         return open_action(w.proposer, pid(2), n + kWeek, n + 2 * kWeek,
                            governance_effect::ParamUpdate{"schema_bond_velkins", 5, n + 2 * kWeek + 14'399});
       }, "Commons effect must serve post-tally delay"},
      {"immune verb", [&](Timestamp n) {
         return open_action(w.proposer, pid(2), n + kWeek, n + 2 * kWeek,
                            governance_effect::VerbDisable{ordinal_of("GovernanceCancel"), std::nullopt});
       }, "Commons cannot disable an immune verb"},
      {"covenant ordinal", [&](Timestamp n) {
         return open_action(w.proposer, pid(2), n + kWeek, n + 2 * kWeek,
                            governance_effect::VerbDisable{ordinal_of("AttentionCovenant"), std::nullopt});
       }, "unknown governance verb ordinal"},
      {"exit while its entrance is live", [&](Timestamp n) {
         // In this world the entrance GroupFaucetFund has not been disabled, which is what makes
         // the proposal inadmissible.
         return open_action(w.proposer, pid(2), n + kWeek, n + 2 * kWeek,
                            governance_effect::VerbDisable{ordinal_of("GroupFaucetClaim"), std::nullopt});
       }, "Commons cannot disable an exit while its entrance is live"},
      {"extension", [&](Timestamp n) {
         GovernanceProposalOpen o = *open_action(w.proposer, pid(2), n + kWeek, n + 2 * kWeek).get_if<GovernanceProposalOpen>();
         o.ext = Bytes{1, 2};
         return Action(std::move(o));
       }, "GovernanceProposalOpen.ext must be empty: 2 bytes supplied."},
  };
  for (const auto& c : cases) {
    const Timestamp n = w.next();
    // Taken anew for each row, so a bond kept by one refusal is reported under that row's name.
    const Balance before = w.balance_of(w.proposer.id);
    auto r = w.run(w.proposer, {c.make(n)}, n);
    ASSERT_FALSE(r) << c.name;
    // Only the start of the message is compared, so text after it does not fail a row.
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error().message();
    EXPECT_EQ(w.balance_of(w.proposer.id), before) << c.name;
  }
  // Every row except "same id" tries to use id 2, so its absence shows that none of them stored a
  // proposal.
  EXPECT_FALSE(w.has(records::commons_proposal_key(pid(2))));
  EXPECT_EQ(w.meta(records::kCommonsProposalIndexKey), "[" + json::encode(pid(1)) + "]");
  // Only the accepted opening advanced the admission counter; the refusals left no gap in it.
  EXPECT_EQ(w.meta(std::string(state::kGovernanceAdmissionCounterKey)), "1");
}

TEST(CommonsProposals, BondOneVelkinShortIsRefusedWithNothingWritten) {
  CommonsWorld w;
  const DevKey& poor = w.keys.at(0).id == w.proposer.id ? w.keys.at(1) : w.keys.at(0);
  const Balance have = w.balance_of(poor.id);
  // Guards the subtraction in the transfer below: with a balance already at kBond - 1 or more
  // there would be nothing left to top up.
  ASSERT_LT(have, kBond - 1) << "the fixture tops the account up to one velkin short";
  // Brings the account to exactly kBond - 1, the largest balance that must still be refused.
  ASSERT_EQ(message_of(w.run(w.proposer, {transfer(poor.id, kBond - 1 - have)}, w.next())), "ok");
  const Timestamp t = w.next();
  auto r = w.run(poor, {open_action(poor, pid(3), t + kWeek, t + 2 * kWeek)}, t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InsufficientBalance) << r.error().message();
  EXPECT_FALSE(w.has(records::commons_proposal_key(pid(3))));
  // The index and the counter are absent altogether, not an empty list or a zero, since no
  // proposal was ever admitted in this world.
  EXPECT_FALSE(w.has(records::kCommonsProposalIndexKey));
  EXPECT_FALSE(w.has(std::string(state::kGovernanceAdmissionCounterKey)));
  EXPECT_EQ(w.balance_of(poor.id), kBond - 1);
}

TEST(CommonsProposals, WithdrawalBeforeItsExactBoundary) {
  CommonsWorld w;
  const Timestamp t = w.next();
  const Bytes32 id = pid(0x42);
  const Timestamp opens = t + kWeek;
  ASSERT_EQ(message_of(w.run(w.proposer, {open_action(w.proposer, id, opens, opens + kWeek)}, t)), "ok");
  std::string upper = withdrawal_subject(id);
  // The subject is a nine-character prefix followed by 64 hex digits, so index 9 is the first
  // digit of the id. An uppercase digit there is refused even though hex decoding could accept it.
  upper[9] = 'B';
  const std::string canonical = withdrawal_subject(id);
  // The same text answers a wrong boundary, a foreign sender and a finished proposal, so these
  // cases cannot be told apart by message.
  const std::string not_authorized = "Commons proposal withdrawal not authorized before its exact boundary";
  struct Case {
    std::string subject;
    Timestamp boundary;
    std::string want;
  };
  // Cutting two hex digits leaves 31 whole bytes and fails on length, while cutting one leaves an
  // odd number of digits and fails as a bad subject. The boundary rows miss the opening by one
  // second on either side, and the last row names an id that was never opened.
  const Case cases[] = {
      {upper, opens, "noncanonical proposal cancellation subject"},
      {canonical.substr(0, 9 + 62), opens, "bad proposal cancellation id length"},
      {canonical.substr(0, 9 + 63), opens, "bad proposal cancellation subject"},
      {canonical, opens - 1, not_authorized},
      {canonical, opens + 1, not_authorized},
      {withdrawal_subject(pid(0x43)), opens, "Commons proposal not found"},
  };
  for (const auto& c : cases) {
    auto r = w.run(w.proposer, {withdraw_action(c.subject, c.boundary)}, w.next());
    ASSERT_FALSE(r) << c.subject;
    EXPECT_EQ(r.error().message(), c.want) << c.subject;
  }
  const DevKey& other = w.keys.at(0).id == w.proposer.id ? w.keys.at(1) : w.keys.at(0);
  // Subject and boundary are both right here, so only the sender is at fault.
  EXPECT_EQ(message_of(w.run(other, {withdraw_action(canonical, opens)}, w.next())), not_authorized);

  // Read after all the refusals, so the gain below belongs to the successful withdrawal.
  const Balance before = w.balance_of(w.proposer.id);
  const Timestamp n = w.next();
  ASSERT_EQ(message_of(w.run(w.proposer, {withdraw_action(canonical, opens)}, n)), "ok");
  EXPECT_EQ(w.balance_of(w.proposer.id) - before, kBond);
  auto p = w.proposal(id);
  EXPECT_EQ(p.status, ProposalStatus::Withdrawn);
  // A withdrawal records its own time as the refund time, whereas a count records the close.
  EXPECT_EQ(p.deposit_refunded_at, n);
  EXPECT_EQ(w.bonds_held(), 0u);
  // A repeated withdrawal is refused, so the bond cannot be paid out a second time.
  EXPECT_EQ(message_of(w.run(w.proposer, {withdraw_action(canonical, opens)}, w.next())), not_authorized);
  // Withdrawn is terminal: no later event touches it, and its id stays taken.
  ASSERT_EQ(message_of(w.advance(opens + 2 * kWeek)), "ok");
  EXPECT_EQ(w.proposal(id).status, ProposalStatus::Withdrawn);
  const Timestamp m = w.next();
  EXPECT_EQ(message_of(w.run(w.proposer, {open_action(w.proposer, id, m + kWeek, m + 2 * kWeek)}, m)),
            "Commons proposal id already exists");
}

// The action names the correct boundary but arrives in the very second voting opens, so the right
// to withdraw ends just before that moment.
TEST(CommonsProposals, WithdrawalAtTheBoundaryIsRefused) {
  CommonsWorld w;
  const Timestamp t = w.next();
  const Bytes32 id = pid(0x44);
  ASSERT_EQ(message_of(w.run(w.proposer, {open_action(w.proposer, id, t + kWeek, t + 2 * kWeek)}, t)), "ok");
  EXPECT_EQ(message_of(w.run(w.proposer, {withdraw_action(withdrawal_subject(id), t + kWeek)}, w.at(t + kWeek))),
            "Commons proposal withdrawal not authorized before its exact boundary");
}

TEST(CommonsProposals, ProposerWhoseOwnTransactionTriggersTheCountKeepsTheRefundOnce) {
  CommonsWorld w;
  const Timestamp t = w.next();
  const Bytes32 id = pid(0x55);
  ASSERT_EQ(message_of(w.run(w.proposer, {open_action(w.proposer, id, t + kWeek, t + 2 * kWeek)}, t)), "ok");
  // The bond has already left the account, so the expected gain is one whole kBond.
  const Balance before = w.balance_of(w.proposer.id);
  ASSERT_EQ(message_of(w.tick(t + kWeek)), "ok");
  SetSpendLock unlock;
  // Releasing the spend lock moves no money, which leaves the refund as the only change in the
  // balance.
  unlock.locked = false;
  // No tick runs at the close, so this transaction brings on the count itself. The refund goes to
  // the account that is also the sender, and it would be lost if the action wrote back a balance
  // read before the count.
  ASSERT_EQ(message_of(w.run(w.proposer, {Action(unlock)}, w.at(t + 2 * kWeek))), "ok");
  EXPECT_EQ(w.proposal(id).status, ProposalStatus::InsufficientParticipation);
  EXPECT_EQ(w.balance_of(w.proposer.id) - before, kBond);
  // A transfer in the same transaction as the count spends the refunded balance.
  const Timestamp u = w.next();
  // A fresh id is needed because the finished proposal still holds 0x55.
  ASSERT_EQ(message_of(w.run(w.proposer, {open_action(w.proposer, pid(0x56), u + kWeek, u + 2 * kWeek)}, u)), "ok");
  ASSERT_EQ(message_of(w.tick(u + kWeek)), "ok");
  const Balance mid = w.balance_of(w.proposer.id);
  const DevKey& other = w.keys.at(0).id == w.proposer.id ? w.keys.at(1) : w.keys.at(0);
  ASSERT_EQ(message_of(w.run(w.proposer, {transfer(other.id, 1)}, w.at(u + 2 * kWeek))), "ok");
  // Both changes must survive: mid - 1 would mean a lost refund, and mid + kBond a lost transfer.
  EXPECT_EQ(w.balance_of(w.proposer.id), mid + kBond - 1);
}

}  // namespace
}  // namespace tesmir::engine::testing

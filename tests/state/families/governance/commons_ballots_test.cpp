// Ballots and counts on a roll the fixture writes after the freeze (nothing on this chain can
// put a person on it): who may vote and when, the last ballot of a voter counting, the journal
// keeping every ballot, and what a passed effect does at its activation time.
#include <gtest/gtest.h>

#include "state/engine/commons_fixture.hpp"

namespace tesmir::engine::testing {
namespace {

using records::ProposalStatus;

// Plays six signing voters against a proposal whose frozen roll is overwritten by hand with ten
// members, so turnout and majority can be set ballot by ballot. A proposal is opened, ticked to
// its opening, and only then given the roll, since the freeze at the opening writes an electorate
// of its own. Ballots then go through signed transactions, a tick at the close counts them, and a
// tick at the activation time applies the effect. Four members never sign, so turnout can reach at
// most 6 of 10.
struct Voting : CommonsWorld {
  std::vector<DevKey> signers;
  std::vector<AccountId> roll;

  Voting() {
    signers = keys;
    signers.push_back(gov);
    // GoogleTest's fatal ASSERT macros cannot be used in a constructor, so a shortfall is only
    // recorded here, and the min below keeps resize from padding the list with default keys.
    EXPECT_GE(signers.size(), 6u) << "six signing seats";
    signers.resize(std::min<std::size_t>(signers.size(), 6));
    for (const auto& k : signers) roll.push_back(k.id);
    for (std::uint8_t i = 0; i < 4; ++i) roll.push_back(AccountId{pid(static_cast<std::uint8_t>(0xe0 + i))});
  }

  // Opens `id` now, freezes it at its opening, and writes the roll of ten.
  Timestamp open_and_freeze(const Bytes32& id, GovernanceEffect effect = governance_effect::Advisory{}) {
    const Timestamp t = next();
    auto r = run(proposer, {open_action(proposer, id, t + kWeek, t + 2 * kWeek, std::move(effect))}, t);
    EXPECT_EQ(message_of(r), "ok");
    EXPECT_EQ(message_of(tick(t + kWeek)), "ok");
    EXPECT_EQ(proposal(id).status, ProposalStatus::Voting);
    // Must follow the tick: the electorate is null during Notice and is written at the opening, so
    // a roll set earlier would be replaced.
    set_roll(id, roll);
    return t + kWeek;
  }
  // The signer's own account id doubles as its attestation id, which is how set_roll's entries are
  // matched here. A seat index of 6 or more throws from at().
  Result<void> vote(std::size_t who, const Bytes32& id, BallotChoice c, Timestamp ts) {
    return run(signers.at(who), {ballot_action(signers.at(who), id, signers.at(who).id.bytes, c)}, at(ts));
  }
};

TEST(CommonsBallots, PassedParameterTakesForceAtItsActivationAndTheLastBallotCounts) {
  Voting w;
  const Bytes32 id = pid(0x61);
  const Timestamp opens = w.open_and_freeze(id, governance_effect::ParamUpdate{"schema_bond_velkins", 42, std::nullopt});
  const Timestamp closes = opens + kWeek;
  ASSERT_EQ(message_of(w.vote(0, id, BallotChoice::Against, opens + 10)), "ok");
  ASSERT_EQ(message_of(w.vote(0, id, BallotChoice::For, opens + 20)), "ok");
  auto p = w.proposal(id);
  // ballot_count counts casts while the ballots map has one entry per voter, so two casts by voter
  // 0 give 2 and 1. Sequences start at 0, which makes the surviving ballot number 1.
  EXPECT_EQ(p.ballot_count, 2u);
  ASSERT_EQ(p.ballots.size(), 1u);
  EXPECT_EQ(p.ballots.begin()->second.choice, BallotChoice::For);
  EXPECT_EQ(p.ballots.begin()->second.sequence, 1u);
  const std::string j0 = w.meta(records::commons_ballot_key(id, 0));
  const std::string j1 = w.meta(records::commons_ballot_key(id, 1));
  EXPECT_NE(j0.find("\"choice\":\"Against\""), std::string::npos) << j0;
  EXPECT_NE(j1.find("\"choice\":\"For\""), std::string::npos) << j1;
  // The closing brace in the pattern pins sequence as the last field of the journal entry.
  EXPECT_NE(j1.find(",\"cast_at\":" + std::to_string(opens + 20) + ",\"sequence\":1}"), std::string::npos) << j1;

  // With voter 0 now standing at For, these ballots bring the count to 4 For, 1 Against and 1
  // Abstain.
  for (std::size_t v : {1, 2, 3}) ASSERT_EQ(message_of(w.vote(v, id, BallotChoice::For, w.next())), "ok");
  ASSERT_EQ(message_of(w.vote(4, id, BallotChoice::Against, w.next())), "ok");
  ASSERT_EQ(message_of(w.vote(5, id, BallotChoice::Abstain, w.next())), "ok");

  // At the close the sweep counts before the ballot is judged.
  EXPECT_EQ(message_of(w.vote(1, id, BallotChoice::Against, closes)), "Commons voting is not open");
  // Read after the refused ballot at the close. The refund still shows up in full after the tick,
  // so the refused transaction kept nothing of the count it triggered.
  const Balance before = w.balance_of(w.proposer.id);
  ASSERT_EQ(message_of(w.tick(closes)), "ok");
  p = w.proposal(id);
  EXPECT_EQ(p.status, ProposalStatus::PassedScheduled);
  ASSERT_TRUE(p.tally);
  // The arguments are roll size, For, Against, Abstain. The abstention counts toward turnout (6 of
  // 10) but not among the decisive ballots: 3 x 4 = 12 against 2 x (4 + 1) = 10, so it passes.
  EXPECT_EQ(*p.tally, records::commons_tally(10, 4, 1, 1));
  EXPECT_TRUE(p.tally->passed);
  EXPECT_EQ(p.deposit_refunded_at, closes);
  EXPECT_EQ(w.balance_of(w.proposer.id) - before, kBond);

  const std::string old_value = w.meta("schema_bond_velkins");
  // The effect named no activation time, so it falls 14,400 seconds after the close; one second
  // earlier the old value must still stand.
  ASSERT_EQ(message_of(w.tick(closes + 14'399)), "ok");
  EXPECT_EQ(w.meta("schema_bond_velkins"), old_value);
  ASSERT_EQ(message_of(w.tick(closes + 14'400)), "ok");
  EXPECT_EQ(w.meta("schema_bond_velkins"), "42");
  EXPECT_EQ(w.proposal(id).status, ProposalStatus::Applied);
}

TEST(CommonsBallots, TwoThirdsOfTheDecisiveBallotsIsNeeded) {
  Voting w;
  const Bytes32 id = pid(0x62);
  const Timestamp opens = w.open_and_freeze(id);
  // Three For against two Against gives 3 x 3 = 9, below 2 x 5 = 10. One more For in place of an
  // Against would turn it into a pass.
  for (std::size_t v : {0, 1, 2}) ASSERT_EQ(message_of(w.vote(v, id, BallotChoice::For, opens + 10 * (v + 1))), "ok");
  for (std::size_t v : {3, 4}) ASSERT_EQ(message_of(w.vote(v, id, BallotChoice::Against, opens + 10 * (v + 1))), "ok");
  ASSERT_EQ(message_of(w.vote(5, id, BallotChoice::Abstain, opens + 60)), "ok");
  ASSERT_EQ(message_of(w.tick(opens + kWeek)), "ok");
  const auto p = w.proposal(id);
  EXPECT_EQ(p.status, ProposalStatus::Rejected);
  ASSERT_TRUE(p.tally);
  // Turnout is met by the same six of ten, so the rejection comes from the majority rule alone.
  EXPECT_TRUE(p.tally->participation_met);
  EXPECT_FALSE(p.tally->passed);
  // A rejected proposal gets its bond back just as a passed one does.
  EXPECT_EQ(w.bonds_held(), 0u);
}

TEST(CommonsBallots, BallotRefusals) {
  Voting w;
  const Bytes32 id = pid(0x63);
  const Timestamp opens = w.open_and_freeze(id);
  const Timestamp t = w.next();
  const Bytes32 later = pid(0x64);
  // This second proposal stays in Notice while the first is in Voting, which gives the table a
  // target whose voting has not opened yet.
  ASSERT_EQ(message_of(w.run(w.proposer, {open_action(w.proposer, later, t + kWeek, t + 2 * kWeek)}, t)), "ok");
  const DevKey& v = w.signers.at(0);
  // get_if points into a temporary action, so the ballot is copied out within the same statement.
  GovernanceBallotCast with_ext = *ballot_action(v, id, v.id.bytes, BallotChoice::For).get_if<GovernanceBallotCast>();
  // A single zero byte is still a nonempty extension: the check is on length, not content.
  with_ext.ext = Bytes{0};
  struct Case {
    const char* name;
    const DevKey& by;
    Action action;
    std::string want;
  };
  // Each row breaks one condition and keeps the rest valid. In the second row, for example, both
  // seats are on the roll and only the signature does not match the named voter.
  const Case cases[] = {
      {"extension", v, Action(with_ext), "GovernanceBallotCast.ext must be empty: 1 bytes supplied."},
      {"voter not sender", w.signers.at(1), ballot_action(v, id, v.id.bytes, BallotChoice::For),
       "Commons voter is not authenticated sender"},
      {"unknown proposal", v, ballot_action(v, pid(0x65), v.id.bytes, BallotChoice::For), "Commons proposal not found"},
      {"before voting opens", v, ballot_action(v, later, v.id.bytes, BallotChoice::For), "Commons voting is not open"},
      {"attestation not on the roll", v, ballot_action(v, id, pid(0x99), BallotChoice::For),
       "Commons voter/attestation absent from frozen roll"},
  };
  for (const auto& c : cases) {
    auto r = w.run(c.by, {c.action}, w.next());
    // Fatal, because the next line reads the error, which an accepted ballot would not have.
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error().message();
  }
  // Refused ballots use up no sequence number and leave no journal entry.
  EXPECT_EQ(w.proposal(id).ballot_count, 0u);
  EXPECT_FALSE(w.has(records::commons_ballot_key(id, 0)));
  (void)opens;
}

TEST(CommonsBallots, ExitWhoseEntranceIsLiveAtActivationEndsInvalidatedAndThePassGoesOn) {
  Voting w;
  // The entrance has to be disabled before the opening, because opening a proposal to disable
  // GroupFaucetClaim is refused while GroupFaucetFund is live.
  w.put("verb_disabled:GroupFaucetFund", "1");
  const Bytes32 exit = pid(0x71);
  const Bytes32 plain = pid(0x72);
  const Timestamp t = w.next();
  // Opening both in one transaction gives them the same opening, close and activation times, so a
  // single tick handles the two together.
  ASSERT_EQ(message_of(w.run(w.proposer,
                             {open_action(w.proposer, exit, t + kWeek, t + 2 * kWeek,
                                          governance_effect::VerbDisable{ordinal_of("GroupFaucetClaim"), std::nullopt}),
                              open_action(w.proposer, plain, t + kWeek, t + 2 * kWeek)},
                             t)),
            "ok");
  ASSERT_EQ(message_of(w.tick(t + kWeek)), "ok");
  w.set_roll(exit, w.roll);
  w.set_roll(plain, w.roll);
  for (std::size_t v = 0; v < 6; ++v) {
    ASSERT_EQ(message_of(w.vote(v, exit, BallotChoice::For, w.next())), "ok");
    ASSERT_EQ(message_of(w.vote(v, plain, BallotChoice::For, w.next())), "ok");
  }
  ASSERT_EQ(message_of(w.tick(t + 2 * kWeek)), "ok");
  EXPECT_EQ(w.proposal(exit).status, ProposalStatus::PassedScheduled);
  // Erasing the flag makes the entrance live again after the vote has passed but before the effect
  // is due, so the check made at the opening no longer holds at activation.
  w.put("verb_disabled:GroupFaucetFund", std::nullopt);
  ASSERT_EQ(message_of(w.tick(t + 2 * kWeek + 14'400)), "ok");
  const auto p = w.proposal(exit);
  EXPECT_EQ(p.status, ProposalStatus::Invalidated);
  EXPECT_EQ(p.terminal_reason, "Commons cannot disable an exit while its entrance is live");
  EXPECT_FALSE(w.has("verb_disabled:GroupFaucetClaim"));
  // The other proposal was due in the same tick, so one invalid effect neither fails that tick nor
  // holds back its neighbour.
  EXPECT_EQ(w.proposal(plain).status, ProposalStatus::Applied);
}

}  // namespace
}  // namespace tesmir::engine::testing

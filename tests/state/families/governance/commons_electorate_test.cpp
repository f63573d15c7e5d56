// The Commons on a roll of real attestations: ten accredited attesters (their accreditations
// stored by the fixture, nothing on this chain writes an admission receipt) attest ten
// subjects through PersonhoodAttest, its breaker cleared by a matured GovernanceVerbEnable;
// the roll frozen at the opening holds them, the ballots are counted at the close and a
// passed parameter is written at the close plus the post-tally delay. Then random openings,
// ballots, withdrawals and counts over such a roll keep the bonds the supply walk counts equal
// to the bonds not yet returned.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/actions/governance.hpp"
#include "state/engine/supply_check.hpp"
#include "state/engine/commons_fixture.hpp"
#include "state/families/governance/scheduled.hpp"
#include "state/engine/accreditation_fixture.hpp"
#include "state/families/verifiers/verifiers.hpp"

namespace tesmir::engine::testing {
namespace {

using records::ProposalStatus;

// Builds a roll the engine itself derives from stored attestations, then runs votes and random
// histories over it. The constructor must finish before any proposal reaches its opening, because
// the freeze records the attestations existing at that moment. Accounts, accreditations and
// attestations are tied together by one index, which the vote helper relies on when it names an
// attestation. Both tests then move the world's clock forward, since openings, counts and effects
// happen only when a transaction or tick reaches their time.
struct AttestedRoll : CommonsWorld {
  std::vector<DevKey> signers;
  std::vector<AccountId> subjects;  // the six signers, then four accounts that never sign

  AttestedRoll() {
    EXPECT_EQ(message_of(gov_run(verb_enable("PersonhoodAttest"))), "ok");
    // The enabling takes force only after the governance delay, so the clock has to pass it before
    // any PersonhoodAttest can be accepted.
    EXPECT_EQ(message_of(tick(clock + GOVERNANCE_VERB_CHANGE_DELAY_SECS)), "ok");
    EXPECT_FALSE(has("verb_disabled:PersonhoodAttest"));
    signers = keys;
    signers.push_back(gov);
    signers.resize(6);
    for (const auto& k : signers) subjects.push_back(k.id);
    for (std::uint8_t i = 0; i < 4; ++i) subjects.push_back(AccountId{pid(static_cast<std::uint8_t>(0xe0 + i))});
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      // Ten accreditations are spread over six keys: index 7 goes to signer 1, which also holds
      // index 1. The attesting loop below repeats the same modulo, and the two must agree or a
      // signer would cite an accreditation issued to another.
      const DevKey& attester = signers[i % signers.size()];
      store_admitted(*db, founder_accreditation(accreditation(i), attester.id.bytes, AccreditationScope::Personhood, clock),
                     gov.id.bytes);
    }
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      PersonhoodAttest a;
      a.attestation_id = attestation(i);
      a.subject = subjects[i];
      a.accreditation_id = accreditation(i);
      a.uniqueness_scope = uniqueness_scope::Global{};
      a.method = personhood_method::InPerson{};
      a.assurance = PersonhoodAssurance::High;
      // The streamed index tells which of the ten attestations failed. It is not fatal, so one
      // failure leaves a shorter roll that the tests then compare against.
      EXPECT_EQ(message_of(run(signers[i % signers.size()], {Action(a)}, next())), "ok") << i;
    }
  }
  static Bytes32 accreditation(std::size_t i) { return pid(static_cast<std::uint8_t>(0x80 + i)); }
  // Subject i holds attestation 0x10 + i, so subject 3 has 0x13. The first six subjects are the
  // signers in the same order, which lets a seat number pick both key and attestation.
  static Bytes32 attestation(std::size_t i) { return pid(static_cast<std::uint8_t>(0x10 + i)); }
  Result<void> vote(std::size_t who, const Bytes32& id, BallotChoice c, Timestamp ts) {
    return run(signers.at(who), {ballot_action(signers.at(who), id, attestation(who), c)}, at(ts));
  }
};

TEST(CommonsBallotsElectorate, TenAttestedVotersPassAParameterAndRejectANarrowerCount) {
  AttestedRoll w;
  const Bytes32 passing = pid(0x61), failing = pid(0x62), registry = pid(0x63);
  // Define on the voted path: no governance authority is asked, the vote is the authority.
  const RegistryOp define = registry_op::Define{
      "venues", {AttributeDef{"_authority", attribute_type::OneOf{{"governance"}}, true},
                 AttributeDef{"seats", attribute_type::U64{}, false}}};
  const Timestamp t = w.next();
  const Timestamp opens = t + kWeek, closes = opens + kWeek;
  ASSERT_EQ(message_of(w.run(w.proposer,
                             {open_action(w.proposer, passing, opens, closes,
                                          governance_effect::ParamUpdate{"schema_bond_velkins", 42, std::nullopt}),
                              open_action(w.proposer, failing, opens, closes),
                              open_action(w.proposer, registry, opens, closes, governance_effect::RegistryWrite{define})},
                             t)),
            "ok");
  ASSERT_EQ(message_of(w.advance(opens)), "ok");
  records::Electorate roll;
  // The expected roll is built from the fixture's own indexes, so the comparison below checks
  // which attestation each account was frozen with and not just that ten accounts are present.
  for (std::size_t i = 0; i < w.subjects.size(); ++i) roll[w.subjects[i].to_b58()] = {AttestedRoll::attestation(i)};
  for (const Bytes32& id : {passing, failing, registry}) {
    const auto p = w.proposal(id);
    EXPECT_EQ(p.status, ProposalStatus::Voting);
    ASSERT_TRUE(p.electorate);
    EXPECT_EQ(*p.electorate, roll);
  }
  // Voter 0 changes its mind: the journal keeps both ballots, the last one counts.
  ASSERT_EQ(message_of(w.vote(0, passing, BallotChoice::Against, opens + 10)), "ok");
  ASSERT_EQ(message_of(w.vote(0, passing, BallotChoice::For, opens + 20)), "ok");
  // The key is spelled out here instead of built by the engine's helper, which pins the stored
  // layout: the proposal id in hex, then the sequence padded to twenty digits so that text order
  // is numeric order.
  const std::string prefix = "commons/v1/ballot/" + crypto::hex_encode(passing) + "/";
  EXPECT_NE(w.meta(prefix + "00000000000000000000").find("\"Against\""), std::string::npos);
  EXPECT_NE(w.meta(prefix + "00000000000000000001").find("\"For\""), std::string::npos);
  EXPECT_EQ(w.proposal(passing).ballot_count, 2u);
  // Five choices for voters 1 to 5, read at v - 1, because voter 0 has already cast. With its
  // final For the totals are 4 For, 1 Against, 1 Abstain.
  const BallotChoice pass_votes[] = {BallotChoice::For, BallotChoice::For, BallotChoice::For, BallotChoice::Against,
                                     BallotChoice::Abstain};
  // Six choices, one for each signer: 3 For, 2 Against, 1 Abstain, one For short of passing.
  const BallotChoice fail_votes[] = {BallotChoice::For, BallotChoice::For, BallotChoice::For, BallotChoice::Against,
                                     BallotChoice::Against, BallotChoice::Abstain};
  for (std::size_t v = 1; v < 6; ++v) ASSERT_EQ(message_of(w.vote(v, passing, pass_votes[v - 1], w.next())), "ok");
  // Voter 0 has not voted on this proposal yet, so it gets its For here and the registry proposal
  // ends with the same 4, 1, 1 as the parameter.
  for (std::size_t v = 0; v < 6; ++v)
    ASSERT_EQ(message_of(w.vote(v, registry, v == 0 ? BallotChoice::For : pass_votes[v - 1], w.next())), "ok");
  for (std::size_t v = 0; v < 6; ++v) ASSERT_EQ(message_of(w.vote(v, failing, fail_votes[v], w.next())), "ok");
  // The closing second is already outside the voting window, although no tick has run the count
  // yet.
  EXPECT_EQ(message_of(w.vote(1, passing, BallotChoice::Against, closes)), "Commons voting is not open");
  ASSERT_EQ(message_of(w.tick(closes)), "ok");
  const auto passed = w.proposal(passing);
  EXPECT_EQ(passed.status, ProposalStatus::PassedScheduled);
  ASSERT_TRUE(passed.tally);
  EXPECT_EQ(*passed.tally, records::commons_tally(10, 4, 1, 1)) << "60 of 60 percent turnout, 12 >= 10";
  const auto rejected = w.proposal(failing);
  EXPECT_EQ(rejected.status, ProposalStatus::Rejected) << "9 < 10";
  ASSERT_TRUE(rejected.tally);
  EXPECT_FALSE(rejected.tally->passed);
  EXPECT_EQ(rejected.deposit_refunded_at, closes);
  const std::string before = w.meta("schema_bond_velkins");
  ASSERT_EQ(message_of(w.tick(closes + 14'399)), "ok");
  EXPECT_EQ(w.meta("schema_bond_velkins"), before);
  // A registry write waits for the same activation second as a parameter does.
  EXPECT_FALSE(w.has("reg/schema/venues"));
  ASSERT_EQ(message_of(w.tick(closes + 14'400)), "ok");
  EXPECT_EQ(w.meta("schema_bond_velkins"), "42");
  EXPECT_EQ(w.proposal(passing).status, ProposalStatus::Applied);
  EXPECT_EQ(w.proposal(registry).status, ProposalStatus::Applied);
  // defined_at holds the activation time, not the time of the opening or the count.
  EXPECT_EQ(w.meta("reg/schema/venues"),
            R"({"authority":"governance","attest_scope":null,"attributes":[{"name":"seats","ty":"U64","required":false}],"defined_at":)" +
                std::to_string(closes + 14'400) + "}");
  EXPECT_EQ(w.meta("registry/v1/schema_epoch"), "1");
}

TEST(CommonsSweepAttested, RandomLivesOnAnAttestedRollConserveTheBonds) {
  AttestedRoll w;
  // A fixed seed with plain modulo draws repeats the same history on every run. Adding, removing
  // or reordering a draw changes all the steps after it.
  std::mt19937_64 rng(4513);
  // Keeps the opening time because a withdrawal must name that exact boundary.
  struct Model {
    Timestamp opens = 0;
  };
  std::map<Bytes32, Model> opened;
  std::uint8_t next_id = 1;
  int ballots = 0, withdrawals = 0;
  for (int step = 0; step < 80; ++step) {
    // Advances by 1 to 172,800 seconds. The added one avoids a zero step.
    const Timestamp now = w.next(static_cast<Timestamp>(rng() % (2 * 86'400)) + 1);
    // The value 4 matches no branch, so that step only lets time pass, as does any step whose
    // branch condition fails.
    const int what = static_cast<int>(rng() % 5);
    // Ids run from 1 to 29, and a refused opening uses one up too.
    if (what == 0 && next_id < 30) {
      const Timestamp opens = now + kWeek + static_cast<Timestamp>(rng() % 86'400);
      const Bytes32 id = pid(next_id++);
      GovernanceEffect effect = governance_effect::Advisory{};
      if (rng() % 2) effect = governance_effect::ParamUpdate{"schema_bond_velkins", 40 + rng() % 10, std::nullopt};
      // Bonds still held can leave the proposer short of funds, so insufficient balance is the one
      // refusal accepted here.
      const auto r = w.run(w.proposer, {open_action(w.proposer, id, opens, opens + kWeek, effect)}, now);
      if (r) opened[id] = {opens};
      else EXPECT_EQ(r.error().kind(), ErrorKind::InsufficientBalance) << r.error().message();
    } else if (what == 1 && !opened.empty()) {
      auto it = std::next(opened.begin(), static_cast<long>(rng() % opened.size()));
      const bool ok = w.run(w.proposer, {withdraw_action(withdrawal_subject(it->first), it->second.opens)}, now).has_value();
      // The refund time separates a withdrawal made now from an older one. Repeating it on a
      // withdrawn proposal is refused and leaves the earlier time, so both sides are false.
      EXPECT_EQ(ok, w.proposal(it->first).status == ProposalStatus::Withdrawn && w.proposal(it->first).deposit_refunded_at == now);
      withdrawals += ok;
    } else if (what >= 2 && what <= 3 && !opened.empty()) {
      // Mostly a proposal whose voting is open (the sweep at `now` may just open or close it).
      std::vector<Bytes32> voting;
      for (const auto& [id, m] : opened) {
        const auto st = w.proposal(id).status;
        // A proposal still stored as Notice counts as open once its time has come, because the
        // ballot's own transaction sweeps it into Voting first.
        if (st == ProposalStatus::Voting || (st == ProposalStatus::Notice && now >= m.opens)) voting.push_back(id);
      }
      const Bytes32 id = !voting.empty() && rng() % 4 != 0
                             ? voting[rng() % voting.size()]
                             : std::next(opened.begin(), static_cast<long>(rng() % opened.size()))->first;
      const auto it = opened.find(id);
      // Taken before the vote, since the expected outcome is worked out from the state the ballot
      // met.
      const auto p = w.proposal(it->first);
      const std::size_t v = rng() % w.signers.size();
      const auto r = w.vote(v, it->first, static_cast<BallotChoice>(rng() % 3), now);
      // Predicts acceptance over a window that includes the opening second and excludes the close.
      // A proposal stored as Voting whose close has arrived must refuse, because the sweep counts
      // it first.
      const bool open = (p.status == ProposalStatus::Voting ||
                         (p.status == ProposalStatus::Notice && now >= p.voting_opens_at)) &&
                        now < p.voting_closes_at;
      EXPECT_EQ(r.has_value(), open) << message_of(r);
      ballots += r.has_value();
    }
    // A refused transaction appends no vertex; a tick keeps the chain's clock with the model's.
    ASSERT_EQ(message_of(w.tick(now)), "ok");
    u128 held = 0;
    // A bond is owed exactly while no refund time is recorded. With three opened and one
    // withdrawn, the supply walk must find 2 x kBond.
    for (const auto& [id, m] : opened)
      if (!w.proposal(id).deposit_refunded_at) held += kBond;
    ASSERT_EQ(w.bonds_held(), held) << "step " << step;
  }
  // The latest opening closes less than two weeks and a day after its step, so four more weeks
  // bring every remaining proposal to its count.
  ASSERT_EQ(message_of(w.advance(w.clock + 4 * kWeek)), "ok");
  for (const auto& [id, m] : opened) EXPECT_TRUE(w.proposal(id).deposit_refunded_at);
  EXPECT_EQ(w.bonds_held(), u128{0});
  // These floors keep the test from passing on a history in which hardly any ballot or withdrawal
  // was accepted.
  EXPECT_GT(ballots, 5);
  EXPECT_GT(withdrawals, 0);
  auto audit = assert_absolute_supply_invariant(*w.db);
  ASSERT_TRUE(audit);
  // The outer result says whether the walk ran; the inner optional carries a mismatch message, so
  // an empty one means the supply adds up.
  EXPECT_FALSE(*audit) << **audit;
}

}  // namespace
}  // namespace tesmir::engine::testing

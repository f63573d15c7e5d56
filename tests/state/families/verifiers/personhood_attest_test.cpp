// PersonhoodAttest through signed transactions on the development genesis, with its breaker
// cleared by a matured GovernanceVerbEnable and the attesters' accreditations stored by the
// test fixture (nothing on this chain writes an admission receipt): its refusals in order,
// the issuance budget's window, supersession, and the roll a proposal freezes from it.
#include <gtest/gtest.h>

#include "state/families/governance/governance.hpp"
#include "state/engine/commons_fixture.hpp"
#include "state/engine/accreditation_fixture.hpp"
#include "state/stores/verifiers/personhood.hpp"
#include "state/stores/verifiers/personhood_index.hpp"

namespace tesmir::engine::testing {
namespace {

using records::PersonhoodRecord;

struct PersonhoodWorld : CommonsWorld {
  DevKey attester = keys.at(1);
  Bytes32 accreditation = filled(0xac);

  // Opens the verb and then stores the default accreditation, which has no issuance limit. The
  // checks do not stop construction, so a failure here tends to show up again as later refusals.
  PersonhoodWorld() {
    EXPECT_TRUE(has("verb_disabled:PersonhoodAttest")) << "held back at genesis";
    EXPECT_EQ(message_of(gov_run(verb_enable("PersonhoodAttest"))), "ok");
    EXPECT_EQ(message_of(tick(clock + GOVERNANCE_VERB_CHANGE_DELAY_SECS)), "ok");
    EXPECT_FALSE(has("verb_disabled:PersonhoodAttest"));
    accredit(accreditation, attester.id);
  }
  // The limit and its period go together: at most limit attestations in any period of that many
  // seconds. Leaving both out means no budget applies.
  void accredit(const Bytes32& id, const AccountId& verifier, std::optional<std::uint32_t> limit = std::nullopt,
                std::optional<std::uint64_t> period = std::nullopt) {
    auto r = founder_accreditation(id, verifier.bytes, AccreditationScope::Personhood, clock);
    r.attestation_limit = limit;
    r.limit_period_seconds = period;
    store_admitted(*db, r, gov.id.bytes);
  }
  // gtest evaluates the streamed message only when the check fails, so error() is not called on a
  // good result.
  std::optional<PersonhoodRecord> record(const Bytes32& id) const {
    auto r = state::get_personhood(*db, id);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }
  // The list keeps insertion order, and the tests compare it whole, so both a missing id and an
  // extra one are caught.
  std::vector<Bytes32> index() const {
    auto ids = state::read_commons_id_list(*db, records::kCommonsPersonhoodIndexKey);
    EXPECT_TRUE(ids);
    return ids ? *ids : std::vector<Bytes32>{};
  }
};

// The accepted baseline: no expiry, no superseded record and no ext, with Global scope and
// Standard assurance, which is enough to reach a proposal's roll.
PersonhoodAttest attest(std::uint8_t id, const AccountId& subject, const Bytes32& accreditation) {
  PersonhoodAttest a;
  a.attestation_id = filled(id);
  a.subject = subject;
  a.accreditation_id = accreditation;
  a.uniqueness_scope = uniqueness_scope::Global{};
  a.method = personhood_method::InPerson{};
  a.assurance = PersonhoodAssurance::Standard;
  return a;
}

TEST(PersonhoodAttestations, RefusalsInOrderAndTheRecordWritten) {
  PersonhoodWorld w;
  const AccountId subject = w.keys.at(2).id;
  // The time is kept in a variable because attested_at must equal the apply time exactly.
  const Timestamp n = w.next();
  ASSERT_EQ(message_of(w.run(w.attester, {Action(attest(1, subject, w.accreditation))}, n)), "ok");
  const auto stored = w.record(filled(1));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->attester, w.attester.id.bytes);
  EXPECT_EQ(stored->attested_at, n);
  EXPECT_EQ(stored->subject, subject.bytes);
  EXPECT_EQ(w.index(), std::vector<Bytes32>{filled(1)});

  // Two accreditations that are genuine but unusable here: the first belongs to another verifier,
  // the second to this attester but for Custody. Both give the same refusal, so holder and scope
  // must each match.
  w.accredit(filled(0xad), w.keys.at(3).id);
  records::AccreditationRecord custody =
      founder_accreditation(filled(0xae), w.attester.id.bytes, AccreditationScope::Custody, w.clock);
  store_admitted(*w.db, custody, w.gov.id.bytes);
  struct Case {
    const char* name;
    std::function<void(PersonhoodAttest&)> shape;
    std::string error;
  };
  // The ext row uses a zero byte to show that presence counts, not content. The expiry row sets
  // clock + 10, the very second of application, so an expiry has to be strictly later than that.
  const std::vector<Case> cases = {
      {"one byte of ext", [](auto& a) { a.ext = Bytes{0}; },
       TesmirError::PersonhoodOpaqueForbidden(1).message()},
      {"the same id again", [](auto& a) { a.attestation_id = filled(1); }, "attestation id already exists"},
      {"no such accreditation", [](auto& a) { a.accreditation_id = filled(0x99); }, "personhood accreditation absent"},
      {"another verifier's accreditation", [](auto& a) { a.accreditation_id = filled(0xad); },
       "unauthorized personhood attester"},
      {"an accreditation of another scope", [](auto& a) { a.accreditation_id = filled(0xae); },
       "unauthorized personhood attester"},
      {"expiring at the apply time", [&](auto& a) { a.expires_at = w.clock + 10; },
       "personhood attestation already expired"},
      {"superseding what is not stored", [](auto& a) { a.supersedes = filled(0x98); }, "superseded personhood absent"},
      {"superseding another subject's", [&](auto& a) {
         // Attestation 1 is about keys.at(2). Changing the subject while pointing at it separates
         // the ownership check from the row above, where the record does not exist at all.
         a.subject = w.keys.at(4).id;
         a.supersedes = filled(1);
       },
       "invalid personhood supersession"},
      {"reaffirming without a link", [](auto& a) { a.assurance = PersonhoodAssurance::Reaffirmed; },
       "reaffirmation lacks its original proof link"},
      {"inheriting from what is not stored", [](auto& a) { a.method = personhood_method::Inherited{filled(0x97)}; },
       "reaffirmation predecessor missing"},
  };
  // Each row begins from a valid attestation with the unused id 2, so its single change is the
  // cause of the refusal. Id 2 must still be free afterwards, because the renewal below takes it.
  for (const auto& c : cases) {
    PersonhoodAttest a = attest(2, subject, w.accreditation);
    c.shape(a);
    auto r = w.run(w.attester, {Action(a)}, w.next());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  EXPECT_EQ(w.index(), std::vector<Bytes32>{filled(1)}) << "a refusal writes nothing";
  EXPECT_FALSE(w.record(filled(2)));

  // A valid supersession marks the older record with the newer id and the apply time.
  PersonhoodAttest renew = attest(2, subject, w.accreditation);
  renew.supersedes = filled(1);
  const Timestamp m = w.next();
  ASSERT_EQ(message_of(w.run(w.attester, {Action(renew)}, m)), "ok");
  const auto older = w.record(filled(1));
  ASSERT_TRUE(older && older->superseded_by);
  EXPECT_EQ(older->superseded_by->first, filled(2));
  EXPECT_EQ(older->superseded_by->second, m);
  // A record can be superseded only once. Id 1 already points to 2, so a second successor is
  // refused even with the right subject and attester.
  PersonhoodAttest again = attest(3, subject, w.accreditation);
  again.supersedes = filled(1);
  auto twice = w.run(w.attester, {Action(again)}, w.next());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "invalid personhood supersession");
  // The superseded id stays in the list next to its successor, and the refused id 3 was never
  // added.
  EXPECT_EQ(w.index(), (std::vector<Bytes32>{filled(1), filled(2)}));
}

TEST(PersonhoodAttestations, TheIssuanceBudgetCountsWithinItsWindow) {
  constexpr Timestamp kDay = 86'400;
  // The limit is 2 per day, and only the age of the first attestation changes between passes. At
  // 86399 seconds it still counts, so with the second, ten seconds old, the budget is full. At
  // 86400 it drops out, leaving one counted and room for the third.
  for (const auto& [older_age, accepted] : {std::pair{kDay - 1, false}, {kDay, true}}) {
    PersonhoodWorld w;
    w.accredit(filled(0xb0), w.attester.id, 2, kDay);
    const Timestamp start = w.next();
    const Timestamp n = start + older_age;
    ASSERT_EQ(message_of(w.run(w.attester, {Action(attest(1, w.keys.at(2).id, filled(0xb0)))}, start)), "ok");
    // Moves to ten seconds before the second attestation, which keeps the second well inside the
    // window in both passes.
    ASSERT_EQ(message_of(w.advance(n - 20)), "ok");
    ASSERT_EQ(message_of(w.run(w.attester, {Action(attest(2, w.keys.at(3).id, filled(0xb0)))}, n - 10)), "ok");
    auto third = w.run(w.attester, {Action(attest(3, w.keys.at(4).id, filled(0xb0)))}, w.at(n));
    EXPECT_EQ(message_of(third), accepted ? "ok" : "personhood issuance budget exhausted") << older_age;
  }
  PersonhoodWorld w;
  // A zero period is refused by its own error on the first attestation. It is not read as an
  // unlimited budget or as an empty window.
  w.accredit(filled(0xb1), w.attester.id, 2, 0);
  auto zero = w.run(w.attester, {Action(attest(1, w.keys.at(2).id, filled(0xb1)))}, w.next());
  EXPECT_EQ(message_of(zero), "zero attestation budget period");
}

TEST(PersonhoodAttestations, TheRollFrozenWhenVotingOpensHoldsWhoStandsThen) {
  PersonhoodWorld w;
  const Timestamp t = w.next();
  // The proposal must exist before the attestations, since the roll is built when its voting opens
  // at t + kWeek and not when it is submitted.
  const Bytes32 id = pid(0x41);
  ASSERT_EQ(message_of(w.run(w.proposer, {open_action(w.proposer, id, t + kWeek, t + 2 * kWeek)}, t)), "ok");
  // Two subjects attested before voting opens, one in the transaction at the instant, one a
  // second later, and a Cohort-scoped High one and a Provisional one before.
  const std::vector<AccountId> on = {w.keys.at(2).id, w.keys.at(3).id, w.keys.at(4).id};
  ASSERT_EQ(message_of(w.run(w.attester, {Action(attest(1, on[0], w.accreditation))}, w.next())), "ok");
  ASSERT_EQ(message_of(w.run(w.attester, {Action(attest(2, on[1], w.accreditation))}, w.next())), "ok");
  // High assurance does not make up for the Cohort scope: this subject is missing from the
  // expected roll.
  PersonhoodAttest cohort = attest(3, w.keys.at(5).id, w.accreditation);
  cohort.uniqueness_scope = uniqueness_scope::Cohort{filled(7)};
  cohort.assurance = PersonhoodAssurance::High;
  ASSERT_EQ(message_of(w.run(w.attester, {Action(cohort)}, w.next())), "ok");
  // This one has the Global scope and fails on assurance alone, so each exclusion is tested
  // separately.
  PersonhoodAttest provisional = attest(4, w.keys.at(6).id, w.accreditation);
  provisional.assurance = PersonhoodAssurance::Provisional;
  ASSERT_EQ(message_of(w.run(w.attester, {Action(provisional)}, w.next())), "ok");
  // Stays 100 seconds short of the opening, so the roll is not frozen yet and the hand-made record
  // below can still be put in place first.
  ASSERT_EQ(message_of(w.advance(t + kWeek - 100)), "ok");
  // No transaction can attest at the instant before the freeze runs in it; a record stored
  // with that time shows the bound is inclusive.
  PersonhoodRecord at_open;
  at_open.attestation_id = filled(8);
  at_open.subject = w.keys.at(8).id.bytes;
  at_open.accreditation_id = w.accreditation;
  at_open.attester = w.attester.id.bytes;
  at_open.uniqueness_scope = uniqueness_scope::Global{};
  at_open.method = personhood_method::InPerson{};
  at_open.assurance = PersonhoodAssurance::Maximum;
  // Dated ahead of the current clock, exactly at the opening. If the freeze took only earlier
  // times, this subject would be left out.
  at_open.attested_at = t + kWeek;
  // The record, its index entry and the id list are written together, as the freeze would
  // otherwise not find a consistent attestation.
  w.edit([&](state::StateDb& d) -> Result<void> {
    TESMIR_TRY(state::put_personhood(d, at_open));
    auto ids = TESMIR_TRY(state::read_commons_id_list(d, records::kCommonsPersonhoodIndexKey));
    // The position passed is the list's length before the new id is appended. Four attestations
    // are stored by now, so it is 4, the zero-based place the id takes on the next line.
    TESMIR_TRY(state::personhood_index_put(d, at_open, ids.size()));
    ids.push_back(at_open.attestation_id);
    return state::write_commons_id_list(d, records::kCommonsPersonhoodIndexKey, ids);
  });
  // At voting_opens_at the sweep freezes the roll before this transaction's own action runs,
  // so the attestation it carries is not on it; the next one a second later is not either.
  ASSERT_EQ(message_of(w.run(w.attester, {Action(attest(5, on[2], w.accreditation))}, w.at(t + kWeek))), "ok");
  ASSERT_EQ(message_of(w.run(w.attester, {Action(attest(6, w.keys.at(7).id, w.accreditation))}, w.at(t + kWeek + 1))),
            "ok");
  const auto p = w.proposal(id);
  ASSERT_TRUE(p.electorate);
  // Maps each subject's address to the attestations that put it on the roll. Ids 3 and 4 are left
  // out for scope and assurance, 5 and 6 for arriving after the freeze, though on[2] is otherwise
  // eligible.
  std::map<std::string, std::vector<Bytes32>> expect = {
      {on[0].to_b58(), {filled(1)}}, {on[1].to_b58(), {filled(2)}}, {w.keys.at(8).id.to_b58(), {filled(8)}}};
  EXPECT_EQ(*p.electorate, expect);
}

}  // namespace
}  // namespace tesmir::engine::testing

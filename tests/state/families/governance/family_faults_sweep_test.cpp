// The Commons sweep runs the proposal events and the authority events as one list, and proves
// every admission order of either lane against one set: a Commons change and a later seat
// change of the same key land in time order, and a proposal sharing its order with a schedule
// (or bearing one the counter never handed out) fails the sweep with the provenance error.
// Each case runs in the indexed world and in the world that walks everything.
#include <gtest/gtest.h>

#include "state/engine/commons_fixture.hpp"

namespace tesmir::engine::testing {
namespace {
namespace family_faults_sweep_cases {

using records::ProposalStatus;

constexpr std::string_view kKey = "schema_bond_velkins";
constexpr Timestamp kPostTallyDelay = 14'400;

std::string provenance_error() {
  return TesmirError::Storage(ErrorText("missing or duplicate governance admission provenance")).message();
}

// A Commons world whose proposal `id` has been voted through: six of a roll of ten voted, four
// of them for. Answers the proposal's activation time.
Timestamp pass_proposal(CommonsWorld& w, const Bytes32& id, GovernanceEffect effect) {
  std::vector<DevKey> signers = w.keys;
  signers.push_back(w.gov);
  EXPECT_GE(signers.size(), 6u) << "six signing seats";
  signers.resize(std::min<std::size_t>(signers.size(), 6));
  std::vector<AccountId> roll;
  for (const auto& k : signers) roll.push_back(k.id);
  for (std::uint8_t i = 0; i < 4; ++i) roll.push_back(AccountId{pid(static_cast<std::uint8_t>(0xe0 + i))});

  const Timestamp t = w.next();
  const Timestamp opens = t + kWeek;
  const Timestamp closes = opens + kWeek;
  EXPECT_EQ(message_of(w.run(w.proposer, {open_action(w.proposer, id, opens, closes, std::move(effect))}, t)), "ok");
  EXPECT_EQ(message_of(w.tick(opens)), "ok");
  w.set_roll(id, roll);
  for (std::size_t v = 0; v < signers.size(); ++v) {
    const BallotChoice c = v < 4 ? BallotChoice::For : v == 4 ? BallotChoice::Against : BallotChoice::Abstain;
    EXPECT_EQ(message_of(w.run(signers[v], {ballot_action(signers[v], id, signers[v].id.bytes, c)}, w.next())), "ok");
  }
  EXPECT_EQ(message_of(w.tick(closes)), "ok");
  const auto p = w.proposal(id);
  EXPECT_EQ(p.status, ProposalStatus::PassedScheduled);
  EXPECT_EQ(p.activation_at, closes + kPostTallyDelay);
  return p.activation_at;
}

TEST(FamilyFaultsCommonsSweep, AVotedChangeAndALaterSeatChangeOfOneKeyLandInTimeOrder) {
  for (bool full_walks : {false, true}) {
    SCOPED_TRACE(full_walks ? "full walks" : "indexed");
    CommonsWorld w;
    w.engine->sweep_full_walks = full_walks;
    const Bytes32 id = pid(0x71);
    const Timestamp t1 = pass_proposal(w, id, governance_effect::ParamUpdate{std::string(kKey), 42, std::nullopt});
    // The seat schedules the same key a hundred seconds after the vote's activation; one
    // transaction later than both runs the two events in one sweep.
    ASSERT_EQ(message_of(w.gov_run({param_update(std::string(kKey), 77, t1 + 100)}, w.next())), "ok");
    ASSERT_EQ(message_of(w.tick(t1 + 200)), "ok");
    EXPECT_EQ(w.proposal(id).status, ProposalStatus::Applied);
    EXPECT_EQ(w.meta(kKey), "77") << "the later change is the one in force";
  }
}

// A proposal whose stored admission order is rewritten by hand: to the order the seat's
// schedule drew, or to the counter's next value. The sweep that reaches its opening fails.
TEST(FamilyFaultsCommonsSweep, EveryAdmissionOrderIsProvenAgainstOneSet) {
  struct Case {
    const char* name;
    bool same_as_schedule;  // otherwise the counter's value
  };
  const Case cases[] = {{"the order of the seat's schedule", true}, {"an order the counter never handed out", false}};
  for (const Case& c : cases) {
    for (bool full_walks : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (full_walks ? ", full walks" : ", indexed"));
      CommonsWorld w;
      w.engine->sweep_full_walks = full_walks;
      const Timestamp t = w.next();
      const Transaction seat = w.tx(w.gov, {param_update("recovery_bond_velkins", 5, t + kWeek)}, t);
      ASSERT_EQ(message_of(apply_transaction(*w.engine, seat)), "ok");
      const Bytes32 id = pid(0x72);
      const Timestamp opens = w.next() + 2 * kWeek;
      ASSERT_EQ(message_of(w.run(w.proposer, {open_action(w.proposer, id, opens, opens + kWeek)}, w.clock)), "ok");
      const auto schedule = state::get_authority_schedule(*w.db, state::authority_record_key(seat.tx_id.bytes, 0));
      ASSERT_TRUE(schedule && *schedule);
      const auto counter = state::read_governance_admission_counter(*w.db);
      ASSERT_TRUE(counter);
      ASSERT_EQ(w.proposal(id).admission_order + 1, *counter);
      const std::uint64_t order = c.same_as_schedule ? (*schedule)->admission_order : *counter;
      w.edit([&](state::StateDb& db) -> Result<void> {
        auto p = TESMIR_TRY(state::get_commons_proposal(db, id));
        p->admission_order = order;
        return state::put_commons_proposal(db, *p);
      });
      // The seat's change matures on the way; the proposal's opening is where the indexed
      // world meets the rewritten record.
      EXPECT_EQ(message_of(w.advance(opens)), provenance_error());
    }
  }
}

}  // namespace family_faults_sweep_cases
}  // namespace
}  // namespace tesmir::engine::testing

// What the Commons sweep walks beside proposals that have ended. Proposals taken to every end
// by the verbs through the driver, each transaction committed, leave nothing the indexed pass
// cannot answer: no sweep of their whole lives nor after them falls back to the walk over
// every proposal. Rows written by hand without the side trees the verbs keep (as a store
// from before those trees) are walked once each way, counted, and never again.
#include <gtest/gtest.h>

#include "state/db_trees.hpp"
#include "state/engine/commons_fixture.hpp"
#include "state/families/governance/governance.hpp"

namespace tesmir::engine::testing {
namespace {

using records::ProposalStatus;

struct Walks {
  std::uint64_t reference = 0, due_builds = 0;
  bool operator==(const Walks&) const = default;
};
void PrintTo(const Walks& w, std::ostream* os) {
  *os << "{reference passes " << w.reference << ", due index builds " << w.due_builds << "}";
}
Walks walks_of(const state::StateDb& db) { return {authority_reference_passes(db), commons_due_index_builds(db)}; }
Walks since(const Walks& before, const state::StateDb& db) {
  const Walks now = walks_of(db);
  return {now.reference - before.reference, now.due_builds - before.due_builds};
}

// The due index's entries, its built marker apart.
std::size_t due_entries(const state::StateDb& db) {
  auto rows = db.scan_prefix_collect(state::Tree::commons_proposal_due, {});
  EXPECT_TRUE(rows);
  if (!rows) return 0;
  std::size_t n = 0;
  for (const auto& row : *rows) n += row.first.empty() ? 0 : 1;
  return n;
}

TEST(CommonsSweepWalks, ProposalsTheVerbsTookToEveryEndCostNoWalk) {
  CommonsWorld w;
  std::vector<DevKey> voters = w.keys;
  voters.push_back(w.gov);
  std::vector<AccountId> roll;
  for (const auto& v : voters) roll.push_back(v.id);
  // The chain's first sweep lays out its due index, over no proposal.
  ASSERT_EQ(message_of(w.tick(w.next())), "ok");
  ASSERT_TRUE(state::commons_due_index_built(*w.db).value_or(false));
  const Walks before = walks_of(*w.db);

  // 1 passes and is applied, 2 meets no participation, 3 is withdrawn, 4 is rejected.
  const Timestamp t = w.next();
  ASSERT_EQ(message_of(w.run(w.proposer,
                             {open_action(w.proposer, pid(1), t + kWeek, t + 2 * kWeek),
                              open_action(w.proposer, pid(2), t + kWeek, t + 2 * kWeek),
                              open_action(w.proposer, pid(3), t + kWeek, t + 2 * kWeek)},
                             t)),
            "ok");
  ASSERT_EQ(message_of(w.run(w.proposer, {withdraw_action(withdrawal_subject(pid(3)), t + kWeek)}, w.next())), "ok");
  auto vote_all = [&](const Bytes32& id, BallotChoice choice) {
    w.set_roll(id, roll);
    for (const DevKey& v : voters)
      ASSERT_EQ(message_of(w.run(v, {ballot_action(v, id, v.id.bytes, choice)}, w.next())), "ok");
  };
  ASSERT_EQ(message_of(w.advance(t + kWeek)), "ok");
  vote_all(pid(1), BallotChoice::For);
  ASSERT_EQ(message_of(w.advance(t + 2 * kWeek)), "ok");
  const Timestamp t2 = w.next();
  ASSERT_EQ(message_of(w.run(w.proposer, {open_action(w.proposer, pid(4), t2 + kWeek, t2 + 2 * kWeek)}, t2)), "ok");
  ASSERT_EQ(message_of(w.advance(t2 + kWeek)), "ok");
  vote_all(pid(4), BallotChoice::Against);
  ASSERT_EQ(message_of(w.advance(std::max(t2 + 2 * kWeek, w.proposal(pid(1)).activation_at))), "ok");

  EXPECT_EQ(w.proposal(pid(1)).status, ProposalStatus::Applied);
  EXPECT_EQ(w.proposal(pid(2)).status, ProposalStatus::InsufficientParticipation);
  EXPECT_EQ(w.proposal(pid(3)).status, ProposalStatus::Withdrawn);
  EXPECT_EQ(w.proposal(pid(4)).status, ProposalStatus::Rejected);
  EXPECT_EQ(due_entries(*w.db), 0u) << "an ended proposal waits for no event";
  for (int i = 0; i < 3; ++i) ASSERT_EQ(message_of(w.run(w.keys.at(0), {transfer(w.gov.id, 1)}, w.next())), "ok");
  EXPECT_EQ(since(before, *w.db), Walks{}) << "no sweep walked every proposal, in their lives or after them";
}

// Ended proposals of the bench's form written straight to the store, with the admission
// counter moved past their orders, either beside the side trees as the verbs leave them or
// without them.
TEST(CommonsSweepWalks, RowsWrittenWithoutTheSideTreesAreWalkedOnceAndCounted) {
  struct Case {
    const char* what;
    bool side_trees;
    Walks walks;
  };
  const Case cases[] = {
      {"beside the side trees the verbs keep", true, {0, 0}},
      // The first sweep proves the admission orders over every record and builds the
      // schedules' side tree; the next builds the due index from the stored proposals.
      {"without them", false, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommonsWorld w;
    const Timestamp now = w.next();
    w.edit([&](state::StateDb& d) -> Result<void> {
      const std::uint64_t first = TESMIR_TRY(state::read_governance_admission_counter(d));
      auto index = TESMIR_TRY(state::read_commons_id_list(d, records::kCommonsProposalIndexKey));
      constexpr std::uint64_t kEnded = 12;
      for (std::uint64_t i = 0; i < kEnded; ++i) {
        records::ProposalRecord p;
        p.proposal_id = pid(static_cast<std::uint8_t>(0x40 + i));
        p.proposer = p.deposit_funder = w.proposer.id.bytes;
        p.deposit_velkins = records::GOVERNANCE_PROPOSAL_BOND_VELKINS;
        p.admission_order = first + i;
        p.admitted_at = now - 3 * kWeek;
        p.voting_opens_at = now - 2 * kWeek;
        p.voting_closes_at = now - kWeek;
        p.activation_at = p.voting_closes_at + records::COMMONS_POST_TALLY_DELAY_SECS;
        p.status = ProposalStatus::InsufficientParticipation;
        p.electorate.emplace();
        p.tally = records::commons_tally(0, 0, 0, 0);
        p.deposit_refunded_at = p.voting_closes_at;
        TESMIR_TRY(state::put_commons_proposal(d, p));
        index.push_back(p.proposal_id);
      }
      TESMIR_TRY(state::write_commons_id_list(d, records::kCommonsProposalIndexKey, index));
      const std::string counter = std::to_string(first + kEnded);
      TESMIR_TRY(d.put_meta(state::kGovernanceAdmissionCounterKey, Bytes(counter.begin(), counter.end())));
      if (c.side_trees) {
        TESMIR_TRY(state::build_commons_due_index(d));
        std::vector<std::pair<std::string, records::AuthoritySchedule>> schedules;
        for (const std::string& key : TESMIR_TRY(state::read_authority_index(d)).value_or(std::vector<std::string>{})) {
          auto s = TESMIR_TRY(state::get_authority_schedule(d, key));
          if (s) schedules.emplace_back(key, std::move(*s));
        }
        return state::rebuild_schedule_index(d, schedules, first + kEnded);
      }
      for (state::Tree tree : {state::Tree::commons_proposal_due, state::Tree::governance_schedule_index})
        for (const auto& [k, v] : TESMIR_TRY(d.scan_prefix_collect(tree, {}))) TESMIR_TRY(d.journaled_remove(tree, k));
      return {};
    });
    const Walks before = walks_of(*w.db);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(message_of(w.run(w.keys.at(0), {transfer(w.gov.id, 1)}, w.next())), "ok");
    EXPECT_EQ(since(before, *w.db), c.walks);
    EXPECT_EQ(due_entries(*w.db), 0u);
  }
}

}  // namespace
}  // namespace tesmir::engine::testing

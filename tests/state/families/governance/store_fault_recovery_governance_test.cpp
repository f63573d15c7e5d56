// The read-fault differential (state/engine/store_fault_differential.hpp) over the governance
// verbs the interleaved corpus leaves out: a breaker set and cleared, a registry defined
// through the registry host, a halt order and its resume checkpoint, a Commons proposal
// withdrawn and another voted on its roll, and the two reserved ballots, which refuse.
#include <gtest/gtest.h>

#include <iostream>

#include "state/engine/commons_fixture.hpp"
#include "state/engine/store_fault_differential.hpp"

namespace tesmir::engine::testing::store_fault_differential {
namespace governance_corpus_cases {
namespace {

namespace at = attribute_type;

const Bytes32 kVoted = pid(0x61), kWithdrawn = pid(0x62);

Corpus corpus() {
  CorpusBuilder b;
  b.add("governance", "the governance seat funded", 0, [](Chain& c) { return one(transfer(c.gov.id, 10'000'000)); });
  b.add("governance", "a verb's breaker set", kGov, [](Chain&) {
    return one(Action(GovernanceVerbDisable{"SetTithe", std::nullopt}));
  }).before = seat_the_governance_key;
  b.add("governance", "the breaker cleared", kGov,
        [](Chain&) { return one(Action(GovernanceVerbEnable{"SetTithe", std::nullopt})); });
  b.add("governance", "a registry defined", kGov, [](Chain&) {
    GovernanceRegistryWrite g;
    g.op = registry_op::Define{"venues",
                               {AttributeDef{"_authority", at::OneOf{{"self"}}, true},
                                AttributeDef{"name", at::String{Bytes{'a', 'b'}, 32}, true}}};
    g.ext = Bytes{};
    return one(Action(std::move(g)));
  });
  b.add("governance", "a halt ordered", kGov, [](Chain&) {
    HaltOrder h;
    h.reason.fill(7);
    return one(Action(h));
  });
  b.add("governance", "the halt lifted", kGov, [](Chain& c) {
    ResumeCheckpoint r;
    r.halt_order_id = c.tx_of("a halt ordered");
    return one(Action(r));
  }, 100);
  b.add("governance", "two Commons proposals", kRichest, [](Chain& c) {
    std::vector<Action> v;
    for (const Bytes32& id : {kVoted, kWithdrawn}) v.push_back(open_action(c.key(kRichest), id, c.now + kWeek, c.now + 2 * kWeek));
    return v;
  });
  b.add("governance", "a proposal withdrawn before it opens", kRichest, [](Chain& c) {
    auto p = state::get_commons_proposal(*c.answering.db, kWithdrawn);
    EXPECT_TRUE(p && *p);
    const Timestamp opens = p && *p ? static_cast<Timestamp>((*p)->voting_opens_at) : 0;
    return one(withdraw_action(withdrawal_subject(kWithdrawn), opens));
  });
  b.add("governance", "the voting opens", 3, [](Chain&) { return one(Action(SetSpendLock{false})); }, kWeek);
  Step& ballot = b.add("governance", "a ballot on the frozen roll", 0, [](Chain& c) {
    return one(ballot_action(c.key(0), kVoted, c.key(0).id.bytes, BallotChoice::For));
  });
  // Nothing on this chain puts a person on a roll: the roll is written as the freeze left it.
  ballot.plant = [](Chain& c) -> std::function<void(World&)> {
    const AccountId voter = c.key(0).id;
    return [voter](World& w) {
      ASSERT_TRUE(w.db->begin_atomic());
      auto p = state::get_commons_proposal(*w.db, kVoted);
      ASSERT_TRUE(p && *p);
      (*p)->electorate.emplace();
      (*(*p)->electorate)[voter.to_b58()] = {voter.bytes};
      ASSERT_TRUE(state::put_commons_proposal(*w.db, **p));
      ASSERT_TRUE(w.db->commit_atomic());
    };
  };
  b.add("governance", "a reconstitution ballot refused", kGov, [](Chain& c) {
    GovernanceReconstitutionBallot r;
    r.verifier_count = 3;
    r.verifier_set = {c.key(0).id, c.key(1).id, c.gov.id};
    return one(Action(r));
  }).applies = false;
  b.add("governance", "a checkpoint attestation refused", kGov, [](Chain&) {
    CheckpointAttest a;
    a.ext = Bytes{};
    return one(Action(a));
  }).applies = false;
  return std::move(b.steps);
}

}  // namespace
}  // namespace governance_corpus_cases

Corpus governance_corpus() { return governance_corpus_cases::corpus(); }

namespace governance_corpus_cases {
namespace {

TEST(StoreFaultRecoveryDifferential, TheGovernanceVerbs) {
  Chain c;
  c.settle_genesis();
  ASSERT_GE(c.answering.keys.size(), 4u);
  for (const Step& s : corpus()) {
    c.run(s);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(c.findings.empty()) << c.findings.size() << " faults:" << c.found();
  std::cout << c.report("governance") << "\n";
}

}  // namespace
}  // namespace governance_corpus_cases
}  // namespace tesmir::engine::testing::store_fault_differential

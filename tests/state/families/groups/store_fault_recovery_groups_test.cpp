// The read-fault differential (state/engine/store_fault_differential.hpp) over the group
// verbs the interleaved corpus leaves out: a member added and removed, a counterparty set's
// admission and expulsion, an agent's grant and its revocation, a contract forced closed past
// its deadline, and a group handed over and dissolved.
#include <gtest/gtest.h>

#include <iostream>

#include "state/engine/store_fault_differential.hpp"

namespace tesmir::engine::testing::store_fault_differential {
namespace groups_corpus_cases {
namespace {

const Bytes32 kSet = id_of(0x82, 1);

Corpus corpus() {
  CorpusBuilder b;
  b.add("groups", "a dissolvable group of three", 0, [](Chain& c) {
    CreateGroupAction g;
    g.owner_pubkey = c.key(0).public_key;
    g.group_id = kSet;
    for (std::size_t i = 0; i < 3; ++i) g.members.push_back(c.key(i).public_key);
    g.spend_threshold = g.admin_threshold = 1;
    g.dissolvable = true;
    return one(Action(g));
  });
  b.add("groups", "a fourth member added", 0, [](Chain& c) {
    return one(Action(AddGroupMemberAction{c.key(0).public_key, kSet, c.key(3).public_key}));
  });
  b.add("groups", "the fourth member removed", 0, [](Chain& c) {
    return one(Action(RemoveGroupMemberAction{c.key(0).public_key, kSet, c.key(3).public_key}));
  });
  b.add("groups", "a counterparty admitted to the set", 0,
        [](Chain& c) { return one(Action(MembershipAdmit{kSet, c.key(3).id})); });
  b.add("groups", "the counterparty expelled", 1, [](Chain& c) { return one(Action(MembershipExpel{kSet, c.key(3).id})); });
  b.add("groups", "an agent granted authority over the set", 0, [](Chain& c) {
    AgentAuthorityGrant g;
    g.agent_pubkey = c.key(2).public_key;
    g.max_total = 1'000;
    g.max_per_contract = 100;
    g.expiry = c.now + 100'000;
    g.counterparty_set = kSet;
    return one(Action(g));
  });
  b.add("groups", "the agent's authority revoked", 0,
        [](Chain& c) { return one(Action(AgentAuthorityRevoke{c.key(2).public_key})); });
  b.add("groups", "a contract due in a minute", 0, [](Chain& c) {
    ContractOpen o;
    o.counterparty = c.key(1).id;
    o.max_exposure = 40;
    o.collateral_mode = CollateralMode::Full;
    o.collateral = o.max_exposure;
    o.settlement_bond = 5;
    o.close_by = c.now + 60;
    return one(Action(o));
  }).cosigners = {1};
  b.add("groups", "the contract forced closed past its deadline", 0,
        [](Chain& c) { return one(Action(ContractForceClose{c.tx_of("a contract due in a minute")})); }, 70);
  b.add("groups", "the group handed to another member", 0, [](Chain& c) {
    return one(Action(TransferGroupOwnershipAction{c.key(0).public_key, kSet, c.key(1).public_key}));
  });
  b.add("groups", "the group dissolved by its new owner", 1,
        [](Chain& c) { return one(Action(DissolveGroupAction{c.key(1).public_key, kSet})); });
  return std::move(b.steps);
}

}  // namespace
}  // namespace groups_corpus_cases

Corpus groups_corpus() { return groups_corpus_cases::corpus(); }

namespace groups_corpus_cases {
namespace {

TEST(StoreFaultRecoveryDifferential, TheGroupVerbs) {
  Chain c;
  c.settle_genesis();
  ASSERT_GE(c.answering.keys.size(), 4u);
  for (const Step& s : corpus()) {
    c.run(s);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(c.findings.empty()) << c.findings.size() << " faults:" << c.found();
  std::cout << c.report("groups") << "\n";
}

}  // namespace
}  // namespace groups_corpus_cases
}  // namespace tesmir::engine::testing::store_fault_differential

// The read-fault differential (state/engine/store_fault_differential.hpp) over the relic verbs
// the interleaved corpus leaves out: an offer declined, a listing bought and one cancelled,
// pledges released and seized, an issuer's approval of a hand-off, a revocation armed, a
// denomination set by the seat, a keeper's vow, and each verb of the relic family that
// refuses with its own error.
#include <gtest/gtest.h>

#include <iostream>

#include "state/engine/accreditation_fixture.hpp"
#include "state/engine/store_fault_differential.hpp"
#include "state/families/relics/mint.hpp"
#include "state/records/relics/relic_sale.hpp"
#include "state/stores/relics/relics.hpp"

namespace tesmir::engine::testing::store_fault_differential {
namespace relics_corpus_cases {
namespace {

constexpr std::string_view kTerms = "  I will carry it forward.\n";

Bytes32 relic(std::uint8_t n) { return id_of(0xA5, n); }

RelicMintAction unbacked(std::uint8_t n) {
  RelicMintAction m;
  m.relic_id = relic(n);
  m.backing = relic_backing::Unbacked{};
  m.denomination = "testnet";
  return m;
}
Action offer_to(std::uint8_t n, const AccountId& to) {
  RelicTransferOffer o;
  o.relic_id = relic(n);
  o.recipient = to;
  return Action(o);
}

Corpus corpus() {
  CorpusBuilder b;
  Step& mints = b.add("relics", "relics for the market, pledges and custody", 0, [](Chain& c) {
    std::vector<Action> v;
    for (std::uint8_t n = 1; n <= 5; ++n) v.push_back(Action(unbacked(n)));
    RelicMintAction handed = unbacked(6);
    handed.recipient = c.key(1).id;
    v.push_back(Action(handed));
    RelicMintAction revocable = unbacked(7);
    revocable.revocable = true;
    v.push_back(Action(revocable));
    RelicMintAction backed = unbacked(8);
    backed.backing = relic_backing::Backed{2'500'000};
    v.push_back(Action(backed));
    return v;
  });
  mints.before = [](World& w) {
    meta("vow_terms_v1", std::string(kTerms))(w);
    meta("relic_promise_keeper_vow_activation_ts", std::to_string(kGenesisTs))(w);
  };
  // Seats 1 and 2 take relics only by their consent: a hand-off to them waits as an offer.
  for (std::size_t seat : {1, 2})
    b.add("relics", "seat " + std::to_string(seat) + " asks consent", seat, [](Chain&) {
      SetReceivePolicy p;
      p.new_policy = 2;
      return one(Action(p));
    });
  b.add("relics", "an offer of a relic", 0, [](Chain& c) { return one(offer_to(1, c.key(1).id)); });
  b.add("relics", "the offer declined", 1, [](Chain& c) {
    return one(Action(DeclineRelicTransfer{relic_transfer_offer_id(c.tx_of("an offer of a relic"), relic(1))}));
  });
  b.add("relics", "two relics listed", 0, [](Chain&) {
    std::vector<Action> v;
    v.push_back(Action(RelicListForSale{relic(2), 400, std::nullopt, std::nullopt}));
    v.push_back(Action(RelicListForSale{relic(3), 600, std::nullopt, std::nullopt}));
    return v;
  });
  b.add("relics", "a listing bought", 1, [](Chain& c) {
    return one(Action(RelicBuy{records::relic_sale_id(c.tx_of("two relics listed"), 0), std::nullopt}));
  });
  b.add("relics", "a listing cancelled", 0, [](Chain& c) {
    return one(Action(RelicCancelSale{records::relic_sale_id(c.tx_of("two relics listed"), 1)}));
  });
  b.add("relics", "two relics pledged", 0, [](Chain& c) {
    std::vector<Action> v;
    v.push_back(Action(RelicPledge{relic(4), id_of(0x50, 1), c.key(1).id, std::nullopt}));
    v.push_back(Action(RelicPledge{relic(5), id_of(0x50, 2), c.key(1).id, std::nullopt}));
    return v;
  });
  b.add("relics", "a pledge released", 1, [](Chain&) { return one(Action(RelicPledgeRelease{relic(4)})); });
  b.add("relics", "a pledge seized", 1, [](Chain&) { return one(Action(RelicPledgeSeize{relic(5), std::nullopt})); });
  // No mint makes a relic that needs its issuer's approval: the record is given that policy.
  Step& handoff = b.add("relics", "a hand-off that needs the issuer's approval", 1,
                        [](Chain& c) { return one(offer_to(6, c.key(2).id)); });
  handoff.before = [](World& w) {
    auto r = state::get_relic(*w.db, relic(6));
    ASSERT_TRUE(r && *r);
    records::RelicRecord approval = **r;
    approval.transfer_policy = RelicTransferPolicy::IssuerApproval;
    ASSERT_TRUE(state::put_relic(*w.db, approval));
  };
  b.add("relics", "the issuer approves", 0, [](Chain& c) {
    return one(Action(RelicApproveTransfer{
        relic_transfer_offer_id(c.tx_of("a hand-off that needs the issuer's approval"), relic(6))}));
  });
  b.add("relics", "a revocation armed by a custody attester", 1, [](Chain&) {
    return one(Action(RelicRevoke{relic(7), id_of(0x99, 1), std::nullopt, std::nullopt, std::nullopt}));
  }).plant = [](Chain& c) -> std::function<void(World&)> {
    const AccountId attester = c.key(1).id;
    return [attester](World& w) { attest_for_scope(*w.db, attester, AccreditationScope::Custody, 1, 0x30); };
  };
  b.add("relics", "a keeper's vow", 1, [](Chain& c) {
    return one(Action(RelicPromiseKeeperVow{id_of(0x77, 1), relic(8), c.key(1).id, VowAct::Undertake, 1, std::nullopt}));
  });
  b.add("relics", "a denomination set by the seat", 0, [](Chain&) {
    return one(Action(GovernanceRelicDenominationSet{"collection/v1", true}));
  }).plant = [](Chain& c) -> std::function<void(World&)> { return meta("governance_authority", c.key(0).id.to_b58()); };
  for (Action a : {Action(RelicMutateCommit{}), Action(RelicMutate{}), Action(RelicFossilize{}), Action(RelicDeploy{}),
                   Action(RelicRecall{}), Action(RelicDraw{}), Action(RelicTopUp{}), Action(RelicAssemble{}),
                   Action(RelicDisassemble{}), Action(RelicSecretCommit{}), Action(RelicSecretReveal{}),
                   Action(RelicAssertClaim{}), Action(ResolveBatch{}), Action(RevealAmount{}),
                   Action(RelicReclaimStranded{})}) {
    const std::string verb(a.verb_name());
    b.add("relics", verb + " refused", 0, [a](Chain&) { return one(a); }).applies = false;
  }
  return std::move(b.steps);
}

}  // namespace
}  // namespace relics_corpus_cases

Corpus relics_corpus() { return relics_corpus_cases::corpus(); }

namespace relics_corpus_cases {
namespace {

TEST(StoreFaultRecoveryDifferential, TheRelicVerbs) {
  Chain c;
  c.settle_genesis();
  ASSERT_GE(c.answering.keys.size(), 3u);
  for (const Step& s : corpus()) {
    c.run(s);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(c.findings.empty()) << c.findings.size() << " faults:" << c.found();
  std::cout << c.report("relics") << "\n";
}

}  // namespace
}  // namespace relics_corpus_cases
}  // namespace tesmir::engine::testing::store_fault_differential

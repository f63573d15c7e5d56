// The relic verbs that the development genesis holds behind their breakers, reached the way a
// chain reaches them: a verb enable of the seated governance key, matured by the sweep of a
// later transaction. Also the class-label registry under the seat's own check.
#include <gtest/gtest.h>

#include "core/actions/all.hpp"
#include "state/engine/governance_fixture.hpp"
#include "state/families/governance/scheduled.hpp"
#include "state/records/relics/relic_sale.hpp"
#include "state/stores/relics/relics.hpp"

namespace tesmir::engine::testing {
namespace {
namespace relic_breakers_cases {

RelicMintAction unbacked_relic(std::uint8_t n) {
  RelicMintAction m;
  m.relic_id[0] = n;
  m.relic_id[31] = 0x5A;
  m.backing = relic_backing::Unbacked{};
  m.denomination = "testnet";
  return m;
}

class RelicSecretsBreakers : public ::testing::Test {
 protected:
  GovWorld w;
  // Schedules the enable of `verb` and lets a later transaction mature it.
  void enable(std::string verb) {
    ASSERT_TRUE(w.has("verb_disabled:" + verb)) << verb << " is held back at genesis";
    ASSERT_EQ(message_of(w.gov_run(verb_enable(verb))), "ok") << verb;
    ASSERT_EQ(message_of(w.tick(w.clock + GOVERNANCE_VERB_CHANGE_DELAY_SECS)), "ok");
    ASSERT_FALSE(w.has("verb_disabled:" + verb)) << verb << " cleared at maturity";
  }
  // A transaction of a funded seat that names its signing key, as the relic verbs require.
  Transaction relic_tx(const DevKey& from, std::vector<Action> actions) {
    Transaction t = w.tx(from, std::move(actions), w.next());
    t.sender_public_key = from.public_key;
    return t;
  }
  Result<void> send(const DevKey& from, std::vector<Action> actions) {
    return apply_transaction(*w.engine, relic_tx(from, std::move(actions)));
  }
};

TEST_F(RelicSecretsBreakers, AnUnbuiltClaimVerbCannotBeEnabledAndTheTombstonedOneRefusesOnceEnabled) {
  auto commit = w.gov_run(verb_enable("RelicSecretCommit"));
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error(), TesmirError::GovernanceVerbNotImplemented(
                                ErrorText("RelicSecretCommit"), ErrorText("reserved_ordinal_no_implementation")));
  EXPECT_FALSE(w.has("scheduled_verb_enable:RelicSecretCommit"));

  auto before = send(w.keys.at(1), {Action(RelicReclaimStranded{})});
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "feature not active: RelicReclaimStranded disabled by governance");
  enable("RelicReclaimStranded");
  auto after = send(w.keys.at(1), {Action(RelicReclaimStranded{})});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), TesmirError::RelicReclaimStrandedTombstoned()) << after.error().message();
}

class RelicMarketBreakers : public RelicSecretsBreakers {};

TEST_F(RelicMarketBreakers, ListingAndPurchaseWorkOnceTheirBreakersMature) {
  const DevKey& seller = w.keys.at(0);
  const DevKey& buyer = w.keys.at(1);
  const RelicMintAction m = unbacked_relic(1);
  ASSERT_EQ(message_of(send(seller, {Action(m)})), "ok");
  auto held = send(seller, {Action(RelicListForSale{m.relic_id, 500, std::nullopt, std::nullopt})});
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "feature not active: RelicListForSale disabled by governance");

  enable("RelicListForSale");
  enable("RelicBuy");
  const Transaction listing = relic_tx(seller, {Action(RelicListForSale{m.relic_id, 500, std::nullopt, std::nullopt})});
  ASSERT_EQ(message_of(apply_transaction(*w.engine, listing)), "ok");
  const Balance before = w.balance_of(seller.id);
  ASSERT_EQ(message_of(send(buyer, {Action(RelicBuy{records::relic_sale_id(listing.tx_id, 0), std::nullopt})})), "ok");
  EXPECT_EQ(w.balance_of(seller.id), before + 500);
  auto r = state::get_relic(*w.db, m.relic_id);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->holder, buyer.id.to_b58());
}

class RelicDenominationsSeat : public ::testing::Test {
 protected:
  GovWorld w;
};

TEST_F(RelicDenominationsSeat, OnlyTheSeatedGovernanceKeyWritesTheRegistry) {
  ASSERT_EQ(message_of(w.gov_run(Action(GovernanceRelicDenominationSet{"collection/v1", true}))), "ok");
  EXPECT_EQ(w.meta("relic_denominations"), R"(["assembly-test","collection/v1","parity-test-relic","testnet"])");

  auto stranger = w.run(w.keys.at(0), {Action(GovernanceRelicDenominationSet{"other", true})}, w.next());
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error(), TesmirError::GovernanceAuthorityMismatch());

  // A seat row that does not decode is a store fault, not a reason to try the other row.
  w.put("governance_authority", std::string("\xff\xfe", 2));
  auto unreadable = w.gov_run(Action(GovernanceRelicDenominationSet{"other", true}));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().name(), "Storage") << unreadable.error().message();
  EXPECT_EQ(w.meta("relic_denominations"), R"(["assembly-test","collection/v1","parity-test-relic","testnet"])");
}

// Past the founder's sunset the registry obeys the seat's full rule: the founder's key no
// longer counts, and two other keys of a two-of-three seat still act.
TEST_F(RelicDenominationsSeat, PastTheFounderSunsetOtherKeysOfTheSeatStillAct) {
  const DevKey founder = seat_key("founder_key");
  const DevKey& member = w.keys.at(1);
  w.edit([&](state::StateDb& db) -> Result<void> {
    auto acct = TESMIR_TRY(db.get_account(w.gov.id));
    acct->auth_policy = auth_policy::MultiSig{2, 2, {founder.public_key, member.public_key, w.gov.public_key}};
    return db.put_account(*acct);
  });
  const Timestamp sunset = w.clock + 1000;
  w.put("founder_authority_sunset_at", std::to_string(sunset));
  auto apply = [&](Timestamp ts, std::initializer_list<const DevKey*> by) {
    Transaction t;
    t.parents = w.tips();
    t.timestamp = ts;
    t.nonce = w.nonce_of(w.gov.id);
    t.from = w.gov.id;
    t.actions = {Action(GovernanceRelicDenominationSet{"collection/v1", true})};
    t.auth_scheme = auth_scheme::MultiSig{2, 3};
    t.pow_witness = PowWitness::blake3_nonce(0);
    t.tx_id = t.compute_tx_id();
    const Bytes msg = t.sighash(w.engine->genesis_params_root_or_zero());
    for (const DevKey* k : by) {
      auto sig = crypto::mldsa44::sign(k->secret_key, msg);
      EXPECT_TRUE(sig);
      t.signatures.push_back(TaggedSignature{1, k->public_key, Bytes(sig->begin(), sig->end())});
    }
    return message_of(apply_transaction(*w.engine, t));
  };
  EXPECT_EQ(apply(sunset, {&founder, &member}), TesmirError::FounderAuthoritySunset(sunset, sunset).message());
  EXPECT_FALSE(w.has("relic_denominations"));
  EXPECT_EQ(apply(sunset + 10, {&member, &w.gov}), "ok");
  EXPECT_EQ(w.meta("relic_denominations"), R"(["assembly-test","collection/v1","parity-test-relic","testnet"])");
}

}  // namespace relic_breakers_cases
}  // namespace
}  // namespace tesmir::engine::testing

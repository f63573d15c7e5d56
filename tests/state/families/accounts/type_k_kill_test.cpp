// The Protected Send kill and the verbs that refuse every instance, on the development chain;
// and the verb table binding every ordinal of the claim ceremony, the registries and the
// verifier bonds.
#include <gtest/gtest.h>

#include "core/actions/accounts.hpp"
#include "core/actions/governance.hpp"
#include "core/actions/groups.hpp"
#include "core/actions/relics.hpp"
#include "core/actions/succession.hpp"
#include "core/actions/timelocks.hpp"
#include "core/actions/verifiers.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/verb_table.hpp"
#include "state/families/timelocks/timelocks.hpp"
#include "state/engine/claim_chain.hpp"
#include "state/stores/offers/offers_settings.hpp"

namespace tesmir::engine::testing {
namespace {
namespace type_k_kill_cases {

// The full path names the action; further down, TypeKKill in this namespace is the alias of the
// fixture.
Action kill(const Bytes32& id) { return Action(::tesmir::TypeKKill{id}); }

// Adds the two parties and the pending record to the claim chain. The owner must have Type-K
// enabled before pending_send is called, or its check for a pending record fails.
class TypeKKillChain : public ClaimChain {
 protected:
  const DevKey& owner() const { return w.keys[0]; }
  const DevKey& payee() const { return w.keys[1]; }

  // A Protected Send of `amount` from the owner to the payee, pending its delay.
  Bytes32 pending_send(Balance amount) {
    ok(owner(), {transfer(payee().id, amount)});
    // The id is computed from the transaction just applied and 0, the transfer being its sole
    // action, so the record can be found without searching for it.
    const Bytes32 id = state::type_k_record_id(last.tx_id, 0);
    auto r = state::get_type_k_pending_send(*w.db, id);
    EXPECT_TRUE(r && *r && (*r)->status == records::TypeKStatus::Pending);
    return id;
  }
  records::TypeKStatus status_of(const Bytes32& id) {
    auto r = state::get_type_k_pending_send(*w.db, id);
    EXPECT_TRUE(r && *r);
    // A record that cannot be read has already failed the check above. The fallback is Pending,
    // which the callers here never expect, so their comparison fails as well.
    return r && *r ? (*r)->status : records::TypeKStatus::Pending;
  }
};

using TypeKKill = TypeKKillChain;

TEST_F(TypeKKill, TheSenderTakesBackAPendingSendOnce) {
  ok(owner(), {Action(TypeKConfigure{true, 3'600})});
  // Read after the configure transaction, so the later differences come from the send and the kill
  // alone.
  const Balance before = balance(owner().id), payee_before = balance(payee().id);
  const Bytes32 id = pending_send(700);
  // The amount leaves the sender when the send is made, not when it settles.
  EXPECT_EQ(balance(owner().id), before - 700);

  Bytes32 unknown{};
  unknown.fill(0x77);
  refused(owner(), {kill(unknown)}, "Type K pending send not found: " + crypto::hex_encode(unknown));
  // The record is still pending here, so the payee is refused for not being the sender.
  refused(payee(), {kill(id)}, "Type K kill rejected: caller is not the original sender");
  // The first kill would succeed alone, but the second finds the record resolved and the whole
  // transaction is refused. The single kill that follows succeeds, which proves the first one was
  // undone with it.
  refused(owner(), {kill(id), kill(id)}, "Type K record already resolved (settled or killed)");
  ok(owner(), {kill(id)});
  // The 700 came back in full, and the payee's balance shows that nothing reached the other side.
  EXPECT_EQ(balance(owner().id), before);
  EXPECT_EQ(balance(payee().id), payee_before);
  EXPECT_EQ(status_of(id), records::TypeKStatus::Killed);
  expect_supply_whole();
  refused(owner(), {kill(id)}, "Type K record already resolved (settled or killed)");
}

// A record as the settlement sweep leaves it (seeded through the store's writer: the
// settlement of pending sends belongs to another subsystem).
TEST_F(TypeKKill, ASettledSendCannotBeKilledByAnyone) {
  // No account is debited for the 900: a settled record holds no value, so the supply check at the
  // end still balances.
  records::TypeKRecord settled;
  settled.record_id.fill(0x31);
  settled.sender = owner().id;
  settled.recipient = payee().id;
  settled.amount_velkins = 900;
  settled.status = records::TypeKStatus::Settled;
  ASSERT_TRUE(state::put_type_k_pending_send(*w.db, settled));
  // The payee never sent this record, yet gets the same answer as the owner. The status is
  // therefore checked before the caller, while on a pending record the payee is told it is not the
  // sender.
  for (const DevKey* k : {&owner(), &payee()})
    refused(*k, {kill(settled.record_id)}, "Type K record already resolved (settled or killed)");
  EXPECT_EQ(status_of(settled.record_id), records::TypeKStatus::Settled);
  expect_supply_whole();
}

// ---------------------------------------------------------------- stub verbs

using StubVerbs = ClaimChain;

TEST_F(StubVerbs, RefuseWithTheirOwnTextOnceTheBreakerIsCleared) {
  struct Case {
    const char* verb;
    Action action;
    std::string text;
  };
  // `verb` goes into both the governance refusal and the name of the row that disables it, so it
  // must match the verb's name exactly.
  const Case cases[] = {
      {"SubmitOraclePrice", Action(SubmitOraclePrice{"QV/USD", 100, std::nullopt}),
       "feature not active: Oracle price submission not yet active (post-cut activation)"},
      {"AgentRegister", Action(AgentRegister{}), "feature not active: Agent actions are not yet active"},
      {"AgentCodeUpdate", Action(AgentCodeUpdate{}), "feature not active: Agent actions are not yet active"},
      {"AgentLoanRequest", Action(AgentLoanRequest{}), "feature not active: Agent actions are not yet active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    // Two refusals lie one behind the other. While the verb_disabled row stands, it answers first
    // and hides the verb's own text; the same action is sent again once the row is gone.
    refused(funder(), {c.action}, std::string("feature not active: ") + c.verb + " disabled by governance");
    no_meta(std::string("verb_disabled:") + c.verb);
    refused(funder(), {c.action}, c.text);
  }
}

TEST(StubVerbsTable, EveryOrdinalOfTheseFamiliesHasAHandler) {
  const std::uint32_t ordinals[] = {5,  6,  7,  8,  9,   10,  11,  12,  13,  14, 15,
                                    18, 19, 20, 21, 143, 144, 145, 147, 179, 180};
  // The table is indexed by ordinal, and the entry's name is printed so that a failure says which
  // verb lacks its handler.
  for (std::uint32_t o : ordinals) EXPECT_NE(verb_table()[o].handler, nullptr) << verb_table()[o].name;
}

}  // namespace type_k_kill_cases
}  // namespace
}  // namespace tesmir::engine::testing

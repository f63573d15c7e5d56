// Two registry verbs on one provider record, or on one schema, in one signed transaction on
// the development chain. The records are written after the last action, in the order staged:
// each later action reads the copy the earlier one staged, so a revoked provider whose bond
// came back is never written over by a rotation that read it Active.
#include <gtest/gtest.h>

#include "state/engine/claim_chain.hpp"
#include "state/records/verifiers/certificates.hpp"
#include "state/stores/governance/registry_records.hpp"
#include "state/stores/instruments/credits_schemas.hpp"
#include "state/stores/verifiers/certificate_schemas.hpp"

namespace tesmir::engine::testing {
namespace {
namespace family_faults_registry_pairs {

class FamilyFaultsRegistryPairs : public ClaimChain {
 protected:
  void SetUp() override {
    ClaimChain::SetUp();
    meta("provider_bond_velkins", "5000");
    meta("schema_bond_velkins", "7000");
  }
  std::optional<records::ProviderRecord> provider(const AccountId& id) { return *state::get_provider(*w.db, id); }
};

enum class Verb { Register, Rotate, Revoke };

TEST_F(FamilyFaultsRegistryPairs, EveryPairOfProviderVerbsOnOneRecord) {
  struct Pair {
    const char* name;
    std::size_t who;  // the account whose own record the pair acts on
    Verb first, second;
    std::string_view refused;  // empty: both apply
    std::size_t keys_added = 0;
    bool revoked = false;
  };
  using V = Verb;
  // The rows run in order, each account's record going on from the row before; a record a
  // row needs and does not find is registered first.
  const Pair pairs[] = {
      {"register twice", 0, V::Register, V::Register, "provider already registered"},
      {"register, then rotate", 1, V::Register, V::Rotate, "", 2},
      {"register, then revoke", 2, V::Register, V::Revoke, "", 1, true},
      {"rotate twice", 1, V::Rotate, V::Rotate, "", 2},
      {"rotate, then revoke", 1, V::Rotate, V::Revoke, "", 1, true},
      {"revoke, then rotate", 3, V::Revoke, V::Rotate, "provider is revoked"},
      {"revoke twice", 3, V::Revoke, V::Revoke, "provider is revoked"},
      {"revoke, then register", 3, V::Revoke, V::Register, "provider already registered"},
  };
  const DevKey* accounts[] = {&funder(), &recipient(), &agent(), &challenger()};
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    const DevKey& me = *accounts[p.who];
    RegisterProvider reg;
    reg.provider_class = "notary";
    reg.bond_amount = 6'000;
    const auto act = [&](Verb v) {
      switch (v) {
        case V::Register: return Action(reg);
        case V::Rotate: return Action(RotateProviderKey{DilithiumPublicKey(4, 0x5A)});
        case V::Revoke: return Action(RevokeProvider{me.id});
      }
      return Action(reg);
    };
    if (p.first != V::Register && !provider(me.id)) ok(me, {act(V::Register)});
    const Balance before = balance(me.id);
    const auto stored = provider(me.id);
    auto r = send(me, {act(p.first), act(p.second)});
    if (!p.refused.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), p.refused);
      EXPECT_EQ(provider(me.id), stored);
      EXPECT_EQ(balance(me.id), before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    const auto after = provider(me.id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->public_keys.size(), (stored ? stored->public_keys.size() : 0) + p.keys_added);
    EXPECT_EQ(std::holds_alternative<records::provider_status::Revoked>(after->status), p.revoked);
    // A revoked provider holds no bond and has it back; an active one holds the bond it posted.
    EXPECT_EQ(after->registration_bond, p.revoked ? 0u : 6'000u);
    if (p.revoked) {
      EXPECT_EQ(balance(me.id), before + (stored ? 6'000 : 0));
    }
  }
}

TEST_F(FamilyFaultsRegistryPairs, ASchemaRegisteredEarlierInTheTransactionIsDeactivatedByALaterAction) {
  const DevKey& s = funder();
  auto raw = w.db->get_meta("next_schema_id");
  ASSERT_TRUE(raw);
  std::uint64_t id = 1;
  if (*raw && (*raw)->size() == 8) {
    id = 0;
    for (std::uint8_t b : **raw) id = id << 8 | b;
  }
  RegisterSchema reg;
  reg.name = "ComplianceCertificate";
  reg.bond_amount = 7'000;
  ok(s, {Action(reg), Action(DeactivateSchema{id}), Action(DeactivateSchema{id})});
  auto schema = state::get_schema(*w.db, id);
  ASSERT_TRUE(schema && *schema);
  EXPECT_FALSE((*schema)->active);
  EXPECT_EQ((*schema)->name, "ComplianceCertificate");
  EXPECT_EQ((*schema)->registered_by, s.id);
}

}  // namespace family_faults_registry_pairs
}  // namespace
}  // namespace tesmir::engine::testing

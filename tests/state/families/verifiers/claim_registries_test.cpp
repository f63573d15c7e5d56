// The certificate provider and schema registries on the development chain: bonds and their
// minimums, the storage-class path, revocation and rotation, sequential schema ids and the
// schema fee, with the conservation check passing after every step.
#include <gtest/gtest.h>

#include "state/db_trees.hpp"
#include "state/families/timelocks/timelocks.hpp"
#include "state/engine/claim_chain.hpp"
#include "state/records/verifiers/certificates.hpp"
#include "state/stores/verifiers/certificate_schemas.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"
#include "state/stores/verifiers/storer_enrollments.hpp"

namespace tesmir::engine::testing {
namespace {
namespace claim_registries_cases {

using records::ProviderRecord;

// The jurisdictions stay fixed, because only the class and the bond decide the outcomes tested
// here.
Action register_provider(std::string cls, Balance bond) {
  RegisterProvider r;
  r.provider_class = std::move(cls);
  r.jurisdictions = {"DE", "FR"};
  r.bond_amount = bond;
  return Action(std::move(r));
}
Action revoke_provider(const AccountId& id) { return Action(RevokeProvider{id}); }
// The key is a four-byte filler. The fill value makes each rotated key distinct, so a test can
// tell which ones were kept.
Action rotate(std::uint8_t fill) { return Action(RotateProviderKey{DilithiumPublicKey(4, fill)}); }

// Only the bond and the name vary. The one threshold asks for two providers of class court, which
// agrees with min_providers.
Action register_schema(Balance bond, std::string name = "ComplianceCertificate") {
  RegisterSchema s;
  s.name = std::move(name);
  s.version = 3;
  s.required_fields_hash.fill(0x11);
  s.provider_class_thresholds = {{"court", 2}};
  s.min_providers = 2;
  s.max_cert_age_secs = 86'400;
  s.bond_amount = bond;
  return Action(std::move(s));
}

class Registries : public ClaimChain {
 protected:
  // The base SetUp has to run first, because the settings are written into the chain it prepares.
  // The minimums are stored as text and set low enough for the test accounts to pay.
  void SetUp() override {
    ClaimChain::SetUp();
    meta("provider_bond_velkins", "5000");
    meta("schema_bond_velkins", "7000");
  }
  std::optional<ProviderRecord> provider(const AccountId& id) {
    auto p = state::get_provider(*w.db, id);
    EXPECT_TRUE(p);
    return p ? *p : std::nullopt;
  }
};

// ---------------------------------------------------------------- providers

using ProviderRegistry = Registries;

// Covers both edges of the class length and of the bond, and the fallback minimum used when the
// setting gives no number.
TEST_F(ProviderRegistry, ClassLengthThenTheGovernedMinimum) {
  const DevKey& p = funder();
  struct Case {
    const char* name;
    std::optional<std::string> setting;  // nothing: the key absent
    std::size_t class_bytes;
    Balance bond;
    std::string want;
  };
  // The first row also offers a zero bond, so the length error proves the length is checked first.
  // The second is one unit under the minimum of 5000. In the last two, a missing or unreadable
  // setting falls back to 10000000000 and does not waive the bond.
  const Case cases[] = {
      {"65 bytes before any read", "5000", 65, 0,
       "provider_class too long: 65 bytes, maximum 64. A String on a signed action is paid for once by the sender and "
       "forever by every node."},
      {"64 bytes passes the length", "5000", 64, 4'999,
       "provider registration bond below minimum (5000 Velkins required)"},
      {"absent setting", std::nullopt, 5, 9'999'999'999,
       "provider registration bond below minimum (10000000000 Velkins required)"},
      {"not a JSON integer", "five", 5, 9'999'999'999,
       "provider registration bond below minimum (10000000000 Velkins required)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setting)
      meta("provider_bond_velkins", *c.setting);
    else
      no_meta("provider_bond_velkins");
    refused(p, {register_provider(std::string(c.class_bytes, 'k'), c.bond)}, c.want);
  }
  // The last row left the text five in the setting, so it is removed to test the fallback with the
  // key absent. A bond of exactly 10000000000 is then enough, which makes the minimum inclusive.
  no_meta("provider_bond_velkins");
  ok(p, {register_provider("court", 10'000'000'000)});
  meta("provider_bond_velkins", "5000");
  // Both limits are met exactly here: 64 bytes of class and a bond of 5000.
  ok(recipient(), {register_provider(std::string(64, 'k'), 5'000)});
  EXPECT_TRUE(provider(recipient().id));
  expect_supply_whole();
}

TEST_F(ProviderRegistry, RegisterRotateRevoke) {
  const DevKey& p = recipient();
  const Balance before = balance(p.id);
  ok(p, {register_provider("Notary", 6'000)});
  EXPECT_EQ(balance(p.id), before - 6'000);
  auto stored = provider(p.id);
  ASSERT_TRUE(stored);
  // Registration takes the first key from the signing account, since the action itself carries
  // none.
  EXPECT_EQ(stored->public_keys, std::vector<DilithiumPublicKey>{p.public_key});
  EXPECT_EQ(stored->provider_class, "Notary");
  EXPECT_EQ(stored->registration_bond, 6'000u);
  expect_supply_whole();

  ok(p, {rotate(1), rotate(2)});  // the second reads the record the first staged: both keys are kept
  ok(p, {rotate(3)});
  // One key from registration and three from rotations. Rotating adds a key and keeps the earlier
  // ones.
  EXPECT_EQ(provider(p.id)->public_keys.size(), 4u);

  // The two refusals differ by whether a record exists: another account's provider is a permission
  // error, while the agent's own missing provider is not found.
  refused(agent(), {revoke_provider(p.id)}, "operation not permitted under current auth policy");
  refused(agent(), {revoke_provider(agent().id)}, "provider not found: " + agent().id.to_b58());
  // The second revoke reads the revoked copy staged by the first and fails the whole transaction.
  // The provider is therefore still active, with its bond, for the next line.
  refused(p, {revoke_provider(p.id), revoke_provider(p.id)}, "provider is revoked");
  ok(p, {revoke_provider(p.id)});
  // The balance returns exactly to its starting value: 6000 out at registration, 6000 back here,
  // and nothing taken by the rotations between.
  EXPECT_EQ(balance(p.id), before);
  stored = provider(p.id);
  EXPECT_EQ(stored->registration_bond, 0u);
  EXPECT_EQ(stored->status, records::ProviderStatus(records::provider_status::Revoked{now}));
  expect_supply_whole();

  refused(p, {rotate(4)}, "provider is revoked");
  // A revoked record still occupies the account, so revoking is not a way to register afresh.
  refused(p, {register_provider("Notary", 6'000)}, "provider already registered");
  ok(p, {revoke_provider(p.id)});  // again: moves revoked_at, returns nothing more
  EXPECT_EQ(balance(p.id), before);
  EXPECT_EQ(provider(p.id)->status, records::ProviderStatus(records::provider_status::Revoked{now}));
}

// The first registration is valid by itself, yet nothing is stored once the second fails: actions
// of one transaction stand or fall together.
TEST_F(ProviderRegistry, ASecondActionOfTheTransactionSeesThePendingRecord) {
  const DevKey& p = agent();
  refused(p, {register_provider("kyc", 5'000), register_provider("kyc", 5'000)}, "provider already registered");
  EXPECT_FALSE(provider(p.id));
  ok(p, {register_provider("kyc", 5'000), rotate(9)});
  EXPECT_EQ(provider(p.id)->public_keys, (std::vector<DilithiumPublicKey>{p.public_key, DilithiumPublicKey(4, 9)}));
}

TEST_F(ProviderRegistry, StorageClassesNeedANodeRewardsEnrolment) {
  const DevKey& p = agent();
  // The class is matched without regard to case, as this spelling and STORER below both take the
  // storage path. The refusal leaves no provider behind, which lets the same account register
  // later in the test.
  refused(p, {register_provider("Storage-Provider", 5'000)},
          "RegisterProvider(storage): operator must EnrollOperator first");
  ok(challenger(), {register_provider("storage provider", 5'000)});  // a blank, not the hyphen: an ordinary class
  EXPECT_FALSE(*state::is_storer_enrolled(*w.db, challenger().id.bytes));

  // The enrolment is written straight to the store, so the only thing that changes for this
  // account is the condition the refusal named.
  ASSERT_TRUE(state::enroll_node_rewards(*w.db, p.id, static_cast<std::uint64_t>(now)));
  ok(p, {register_provider("STORER", 5'000)});
  // Registering under a storage class also creates a storer enrolment keyed by the account. It is
  // read raw and decoded here to check the stored bytes as well as the key.
  auto raw = w.db->get(state::Tree::storage_storer_enrollments, p.id.bytes);
  ASSERT_TRUE(raw && *raw);
  auto e = records::StorerEnrollment::decode(**raw);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, p.id.bytes);
  EXPECT_EQ(e->first, 1'000'000'000'000u);
  EXPECT_EQ(e->second, static_cast<std::uint64_t>(now));
  expect_supply_whole();
}

// ---------------------------------------------------------------- schemas

using SchemaRegistry = Registries;

TEST_F(SchemaRegistry, SequentialIdsAndAFeeToThePool) {
  const DevKey& s = funder();
  refused(s, {register_schema(6'999)}, "schema registration bond below minimum (7000 Velkins required)");
  // The first accepted transaction also delivers the genesis locks due at genesis, one of them
  // into the pool: measured from after it.
  ok(s, {transfer(challenger().id, 1)});
  const Balance sender_before = balance(s.id), pool_before = pool();
  ok(s, {register_schema(7'000), register_schema(8'000, "OutcomeCertificate")});
  // The full amount offered is charged, not just the minimum: 7000 + 8000 = 15000, although 7000
  // would have been enough for the second schema.
  EXPECT_EQ(balance(s.id), sender_before - 15'000);
  EXPECT_EQ(pool(), pool_before + 15'000);
  auto next = w.db->get_meta("next_schema_id");
  ASSERT_TRUE(next && *next);
  // The counter is eight bytes, most significant first, and holds the next free id: 3 after ids 1
  // and 2. The double dereference passes through the read result and then the optional value.
  EXPECT_EQ(**next, (Bytes{0, 0, 0, 0, 0, 0, 0, 3}));
  auto first = state::get_schema(*w.db, 1);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->name, "ComplianceCertificate");
  EXPECT_TRUE((*first)->active);
  EXPECT_EQ((*first)->registered_by, s.id);
  EXPECT_EQ((*state::get_schema(*w.db, 2))->name, "OutcomeCertificate");
  expect_supply_whole();

  refused(agent(), {Action(DeactivateSchema{1})}, "operation not permitted under current auth policy");
  refused(s, {Action(DeactivateSchema{99})}, "schema not found: 99");
  // A later action of the transaction reads the schema an earlier one staged.
  ok(s, {register_schema(7'000), Action(DeactivateSchema{3})});
  EXPECT_FALSE((*state::get_schema(*w.db, 3))->active);
  // Taken after the third registration fee, so the comparison below isolates what deactivation
  // does to the balance.
  const Balance after_fees = balance(s.id);
  ok(s, {Action(DeactivateSchema{1})});
  EXPECT_FALSE((*state::get_schema(*w.db, 1))->active);
  EXPECT_EQ(balance(s.id), after_fees);  // the fee is never returned
}

TEST_F(SchemaRegistry, TheFirstSchemaIsOneAndAnUnreadableCounterRefuses) {
  // With no counter stored, numbering starts at 1 and the counter is written as 2. Absence is a
  // valid starting state, unlike the malformed value below.
  no_meta("next_schema_id");
  ok(funder(), {register_schema(7'000)});
  EXPECT_TRUE(*state::get_schema(*w.db, 1));
  EXPECT_EQ(**w.db->get_meta("next_schema_id"), (Bytes{0, 0, 0, 0, 0, 0, 0, 2}));
  // Two bytes could still be read as the number 2, but any length other than eight is refused, so
  // a damaged counter cannot lead to an id being reused.
  ASSERT_TRUE(w.db->put_meta("next_schema_id", Bytes{0, 2}));
  refused(funder(), {register_schema(7'000)}, "storage error: next_schema_id is 2 bytes, not 8");
}

}  // namespace claim_registries_cases
}  // namespace
}  // namespace tesmir::engine::testing

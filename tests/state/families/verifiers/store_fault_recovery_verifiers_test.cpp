// The read-fault differential (state/engine/store_fault_differential.hpp) over the verifier
// verbs: a certificate provider registered, its key rotated and the provider revoked; a schema
// registered and deactivated; bonded verifiers exiting and slashed; an accreditation
// recorded, attestations made under accreditations in force (scoped and of personhood), and a
// resignation. The accreditations in force are stored as their admission receipts would leave
// them (nothing on this node writes those receipts).
#include <gtest/gtest.h>

#include <iostream>

#include "state/engine/accreditation_fixture.hpp"
#include "state/engine/store_fault_differential.hpp"

namespace tesmir::engine::testing::store_fault_differential {
namespace verifiers_corpus_cases {
namespace {

// An accreditation of seat 1 in force from now: its record and its receipt, signed by the
// governance seat.
std::function<std::function<void(World&)>(Chain&)> accredited(std::uint8_t id, AccreditationScope scope) {
  return [id, scope](Chain& c) -> std::function<void(World&)> {
    const auto r = founder_accreditation(filled(id), c.key(1).id.bytes, scope, c.now);
    const Bytes32 signer = c.gov.id.bytes;
    return [r, signer](World& w) { store_admitted(*w.db, r, signer); };
  };
}

VerifierRegister bonded(const std::string& wallet) {
  VerifierRegister r;
  r.verifier_name = "Aldhaven Notaries";
  r.wallet_address = wallet;
  r.bond_amount_qv = 1'000;
  r.dilithium2_public_key_hex = "ab01";
  r.jurisdiction = "DE";
  r.role = "BondedFinder";
  return r;
}
std::string nobodys_wallet() {
  AccountId id{};
  id.bytes.fill(0x40);
  return id.to_b58();
}

Corpus corpus() {
  CorpusBuilder b;
  b.add("verifiers", "a certificate provider", 1, [](Chain&) {
    RegisterProvider r;
    r.provider_class = "court";
    r.jurisdictions = {"DE", "FR"};
    r.bond_amount = 5'000;
    return one(Action(std::move(r)));
  }).before = [](World& w) {
    meta("provider_bond_velkins", "5000")(w);
    meta("schema_bond_velkins", "7000")(w);
    meta("verifier_stake_velkins", "1000")(w);
  };
  b.add("verifiers", "the provider's key rotated", 1,
        [](Chain&) { return one(Action(RotateProviderKey{DilithiumPublicKey(4, 9)})); });
  b.add("verifiers", "a certificate schema", 2, [](Chain&) {
    RegisterSchema s;
    s.name = "ComplianceCertificate";
    s.version = 3;
    s.required_fields_hash.fill(0x11);
    s.provider_class_thresholds = {{"court", 2}};
    s.min_providers = 2;
    s.max_cert_age_secs = 86'400;
    s.bond_amount = 7'000;
    return one(Action(std::move(s)));
  });
  b.add("verifiers", "the schema deactivated", 2, [](Chain& c) {
    // The schema just registered took the number before the one the store holds next.
    auto next = c.answering.db->get_meta("next_schema_id");
    EXPECT_TRUE(next && *next && (*next)->size() == 8);
    std::uint64_t n = 0;
    if (next && *next)
      for (std::uint8_t byte : **next) n = (n << 8) | byte;
    return one(Action(DeactivateSchema{n - 1}));
  });
  b.add("verifiers", "the provider revoked", 1, [](Chain& c) { return one(Action(RevokeProvider{c.key(1).id})); });
  b.add("verifiers", "the governance seat funded", 0, [](Chain& c) { return one(transfer(c.gov.id, 10'000'000)); });
  b.add("verifiers", "two bonded verifiers", kGov, [](Chain& c) {
    std::vector<Action> v;
    v.push_back(Action(bonded(c.key(2).id.to_b58())));
    v.push_back(Action(bonded(nobodys_wallet())));
    return v;
  }).before = seat_the_governance_key;
  b.add("verifiers", "a verifier's bond exited", 2,
        [](Chain& c) { return one(Action(VerifierBondExit{c.key(2).id.to_b58()})); });
  b.add("verifiers", "a verifier slashed", kGov, [](Chain&) {
    VerifierBondSlash s;
    s.verifier_wallet = nobodys_wallet();
    s.slash_reason = "false attestation";
    return one(Action(std::move(s)));
  });
  b.add("verifiers", "an accreditation recorded", 1, [](Chain& c) {
    VerifierAccredit a;
    a.accreditation_id = filled(0xa0);
    a.verifier = c.key(2).id;
    a.scope = AccreditationScope::Custody;
    a.authority = accreditation_authority::Founder{};
    a.expires_at = c.now + 86'400;
    return one(Action(a));
  });
  b.add("verifiers", "a scoped attestation", 1, [](Chain& c) {
    ScopedAttest a;
    a.attestation_id = filled(0x01);
    a.subject = c.key(3).id;
    a.accreditation_id = filled(0xa1);
    a.scope = AccreditationScope::Custody;
    a.assurance = AttestationAssurance::High;
    return one(Action(a));
  }).plant = accredited(0xa1, AccreditationScope::Custody);
  b.add("verifiers", "a personhood attestation", 1, [](Chain& c) {
    PersonhoodAttest a;
    a.attestation_id = filled(0x02);
    a.subject = c.key(2).id;
    a.accreditation_id = filled(0xac);
    a.uniqueness_scope = uniqueness_scope::Global{};
    a.method = personhood_method::InPerson{};
    a.assurance = PersonhoodAssurance::Standard;
    return one(Action(a));
  }).plant = accredited(0xac, AccreditationScope::Personhood);
  b.add("verifiers", "an accreditation resigned", 1, [](Chain&) {
    VerifierAccreditationWithdraw w;
    w.accreditation_id = filled(0xad);
    w.ground = accreditation_withdrawal_ground::Resigned{};
    w.effect = accreditation_withdrawal_effect::Prospective{};
    w.bond_disposition = accreditation_bond_disposition::NoBond{};
    return one(Action(w));
  }).plant = accredited(0xad, AccreditationScope::Personhood);
  return std::move(b.steps);
}

}  // namespace
}  // namespace verifiers_corpus_cases

Corpus verifiers_corpus() { return verifiers_corpus_cases::corpus(); }

namespace verifiers_corpus_cases {
namespace {

TEST(StoreFaultRecoveryDifferential, TheVerifierVerbs) {
  Chain c;
  c.settle_genesis();
  ASSERT_GE(c.answering.keys.size(), 4u);
  for (const Step& s : corpus()) {
    c.run(s);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(c.findings.empty()) << c.findings.size() << " faults:" << c.found();
  std::cout << c.report("verifiers") << "\n";
}

}  // namespace
}  // namespace verifiers_corpus_cases
}  // namespace tesmir::engine::testing::store_fault_differential

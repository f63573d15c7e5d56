#pragma once
// The verifier set: registration and bonds, accreditation and its withdrawal, the personhood
// and scoped attestations, and the provider and schema registries the claim ceremony relies
// on. No accreditation or attestation verb carries free text: every subject, population, body
// or scheme is a 32-byte identifier or a number. The bond verbs carry accounts as text; the
// applying subsystem parses them.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/actions/shared.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

// Tag 10: registers the sender as a certificate provider of a class, with a bond.
struct RegisterProvider {
  std::string provider_class{};
  std::vector<std::string> jurisdictions{};
  Balance bond_amount{};
  std::optional<bool> require_identity_verified{};
  TESMIR_FIELDS(RegisterProvider, provider_class, jurisdictions, bond_amount, require_identity_verified)
};

// Tag 11: revokes a provider record.
struct RevokeProvider {
  AccountId provider_id{};
  TESMIR_FIELDS(RevokeProvider, provider_id)
};

// Tag 12: replaces the signing key of the sender's provider record.
struct RotateProviderKey {
  DilithiumPublicKey new_public_key{};
  TESMIR_FIELDS(RotateProviderKey, new_public_key)
};

// Tag 13: registers a certificate schema.
struct RegisterSchema {
  std::string name{};
  std::uint32_t version{};
  Bytes32 required_fields_hash{};
  std::vector<std::tuple<std::string, std::uint32_t>> provider_class_thresholds{};
  std::uint32_t min_providers{};
  std::int64_t max_cert_age_secs{};
  Balance bond_amount{};
  TESMIR_FIELDS(RegisterSchema, name, version, required_fields_hash, provider_class_thresholds, min_providers,
                max_cert_age_secs, bond_amount)
};

// Tag 14: deactivates a schema, so that no new claim may reference it.
struct DeactivateSchema {
  SchemaId schema_id{};
  TESMIR_FIELDS(DeactivateSchema, schema_id)
};

// Tag 18: registers a bonded verifier in the verifier registry.
struct VerifierRegister {
  std::string verifier_name{};
  std::string wallet_address{};
  std::uint64_t bond_amount_qv{};
  std::string dilithium2_public_key_hex{};
  std::string jurisdiction{};
  std::string role{};
  TESMIR_FIELDS(VerifierRegister, verifier_name, wallet_address, bond_amount_qv, dilithium2_public_key_hex,
                jurisdiction, role)
};

struct VerifierBondExit {
  std::string verifier_wallet;
  TESMIR_FIELDS(VerifierBondExit, verifier_wallet)
};

// The slashed bond pays restitution through the conditional's fallback first (an all-zero
// `conditional_id`: none), then the challenger's bounty (an empty `challenger`: the bounty
// goes to the eternal residual), then the residual.
struct VerifierBondSlash {
  std::string verifier_wallet;
  std::string slash_reason;
  Bytes32 conditional_id{};
  std::string challenger;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(VerifierBondSlash, verifier_wallet, slash_reason, conditional_id, challenger, ext)
};

// What an accreditation entitles its holder to attest to; an authority label, never a
// description of a subject.
TESMIR_ENUM(AccreditationScope, Personhood, Liveness, Age, Residency, EntityExistence, EntityControl, Accreditation,
            Revocation, Custody, Jurisdiction, Machine, Delegate, Audit)

namespace accreditation_authority {
struct Founder {
  TESMIR_FIELDS(Founder)
};
struct Governance {
  TESMIR_FIELDS(Governance)
};
// Share of the already-accredited set required; 10000 is unanimity.
struct VerifierQuorum {
  std::uint16_t threshold_bps = 0;
  TESMIR_FIELDS(VerifierQuorum, threshold_bps)
};
struct MembershipSet {
  Bytes32 set_id{};
  TESMIR_FIELDS(MembershipSet, set_id)
};
// An accredited verifier accrediting another under an accreditation holding the
// `Accreditation` scope.
struct Predecessor {
  Bytes32 accreditation_id{};
  TESMIR_FIELDS(Predecessor, accreditation_id)
};
struct ExternalBody {
  Bytes32 registry_id{};
  TESMIR_FIELDS(ExternalBody, registry_id)
};
struct SelfAttested {
  TESMIR_FIELDS(SelfAttested)
};
}  // namespace accreditation_authority

// Who conferred an accreditation.
using AccreditationAuthority =
    std::variant<accreditation_authority::Founder, accreditation_authority::Governance,
                 accreditation_authority::VerifierQuorum, accreditation_authority::MembershipSet,
                 accreditation_authority::Predecessor, accreditation_authority::ExternalBody,
                 accreditation_authority::SelfAttested>;

// Tag 199: admits an account to the verifier set under one scope. The id is not derived from
// the account, which may be accredited, withdrawn and accredited again.
struct VerifierAccredit {
  Bytes32 accreditation_id{};
  AccountId verifier;
  AccreditationScope scope{};
  AccreditationAuthority authority;
  std::optional<Balance> bond_velkins;
  std::optional<std::uint32_t> attestation_limit;
  std::optional<std::uint64_t> limit_period_seconds;
  std::optional<Timestamp> expires_at;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(VerifierAccredit, accreditation_id, verifier, scope, authority, bond_velkins, attestation_limit,
                limit_period_seconds, expires_at, ext)
};

namespace accreditation_withdrawal_ground {
struct Resigned {
  TESMIR_FIELDS(Resigned)
};
struct Lapsed {
  TESMIR_FIELDS(Lapsed)
};
struct Superseded {
  Bytes32 successor{};
  TESMIR_FIELDS(Superseded, successor)
};
struct Cause {
  TESMIR_FIELDS(Cause)
};
// Still signing but no longer independent.
struct Captured {
  TESMIR_FIELDS(Captured)
};
struct AuthorityRevoked {
  TESMIR_FIELDS(AuthorityRevoked)
};
// Swept out by a reconstitution of the whole set; the window id of the reconstitution ballot.
struct SetReconstituted {
  Bytes32 reconstitution_id{};
  TESMIR_FIELDS(SetReconstituted, reconstitution_id)
};
struct JurisdictionalOrder {
  TESMIR_FIELDS(JurisdictionalOrder)
};
struct QuorumVote {
  std::uint16_t threshold_bps = 0;
  TESMIR_FIELDS(QuorumVote, threshold_bps)
};
struct SignOfLifeSilence {
  std::uint64_t silent_seconds = 0;
  TESMIR_FIELDS(SignOfLifeSilence, silent_seconds)
};
}  // namespace accreditation_withdrawal_ground

// Why an accreditation was withdrawn.
using AccreditationWithdrawalGround =
    std::variant<accreditation_withdrawal_ground::Resigned, accreditation_withdrawal_ground::Lapsed,
                 accreditation_withdrawal_ground::Superseded, accreditation_withdrawal_ground::Cause,
                 accreditation_withdrawal_ground::Captured, accreditation_withdrawal_ground::AuthorityRevoked,
                 accreditation_withdrawal_ground::SetReconstituted,
                 accreditation_withdrawal_ground::JurisdictionalOrder, accreditation_withdrawal_ground::QuorumVote,
                 accreditation_withdrawal_ground::SignOfLifeSilence>;

namespace accreditation_withdrawal_effect {
// Attestations already made stand; only future ones are barred.
struct Prospective {
  TESMIR_FIELDS(Prospective)
};
struct Retroactive {
  TESMIR_FIELDS(Retroactive)
};
struct RetroactiveFrom {
  Timestamp since = 0;
  TESMIR_FIELDS(RetroactiveFrom, since)
};
struct ReviewRequired {
  TESMIR_FIELDS(ReviewRequired)
};
struct Quarantined {
  Timestamp until = 0;
  TESMIR_FIELDS(Quarantined, until)
};
struct Suspended {
  TESMIR_FIELDS(Suspended)
};
struct TransferredTo {
  Bytes32 successor{};
  TESMIR_FIELDS(TransferredTo, successor)
};
}  // namespace accreditation_withdrawal_effect

// What becomes of the attestations already made under a withdrawn accreditation.
using AccreditationWithdrawalEffect =
    std::variant<accreditation_withdrawal_effect::Prospective, accreditation_withdrawal_effect::Retroactive,
                 accreditation_withdrawal_effect::RetroactiveFrom, accreditation_withdrawal_effect::ReviewRequired,
                 accreditation_withdrawal_effect::Quarantined, accreditation_withdrawal_effect::Suspended,
                 accreditation_withdrawal_effect::TransferredTo>;

namespace accreditation_bond_disposition {
struct Return {
  TESMIR_FIELDS(Return)
};
struct WithholdUntil {
  Timestamp release_at = 0;
  TESMIR_FIELDS(WithholdUntil, release_at)
};
struct Forfeit {
  TESMIR_FIELDS(Forfeit)
};
struct ForfeitPartial {
  std::uint16_t bps = 0;
  TESMIR_FIELDS(ForfeitPartial, bps)
};
struct Undecided {
  TESMIR_FIELDS(Undecided)
};
struct NoBond {
  TESMIR_FIELDS(NoBond)
};
}  // namespace accreditation_bond_disposition

// What becomes of a withdrawn accreditation's bond. No variant names where forfeited value goes.
using AccreditationBondDisposition =
    std::variant<accreditation_bond_disposition::Return, accreditation_bond_disposition::WithholdUntil,
                 accreditation_bond_disposition::Forfeit, accreditation_bond_disposition::ForfeitPartial,
                 accreditation_bond_disposition::Undecided, accreditation_bond_disposition::NoBond>;

// Tag 200: ends one accreditation; what happens to its attestations and to its bond are
// separate answers that may go with any ground.
struct VerifierAccreditationWithdraw {
  Bytes32 accreditation_id{};
  AccreditationWithdrawalGround ground;
  AccreditationWithdrawalEffect effect;
  AccreditationBondDisposition bond_disposition;
  std::optional<Timestamp> effective_at;
  std::optional<Bytes32> evidence_hash;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(VerifierAccreditationWithdraw, accreditation_id, ground, effect, bond_disposition, effective_at,
                evidence_hash, ext)
};

namespace uniqueness_scope {
struct Global {
  TESMIR_FIELDS(Global)
};
struct Registry {
  Bytes32 registry_id{};
  TESMIR_FIELDS(Registry, registry_id)
};
struct MembershipSet {
  Bytes32 set_id{};
  TESMIR_FIELDS(MembershipSet, set_id)
};
struct Jurisdiction {
  Bytes32 jurisdiction_id{};
  TESMIR_FIELDS(Jurisdiction, jurisdiction_id)
};
struct Cohort {
  Bytes32 cohort_id{};
  TESMIR_FIELDS(Cohort, cohort_id)
};
struct Accreditation {
  Bytes32 accreditation_id{};
  TESMIR_FIELDS(Accreditation, accreditation_id)
};
// No uniqueness claim: only that a human was present.
struct Unscoped {
  TESMIR_FIELDS(Unscoped)
};
}  // namespace uniqueness_scope

// The population within which a personhood attestation claims uniqueness.
using UniquenessScope =
    std::variant<uniqueness_scope::Global, uniqueness_scope::Registry, uniqueness_scope::MembershipSet,
                 uniqueness_scope::Jurisdiction, uniqueness_scope::Cohort, uniqueness_scope::Accreditation,
                 uniqueness_scope::Unscoped>;

namespace personhood_method {
struct InPerson {
  TESMIR_FIELDS(InPerson)
};
struct VideoLiveness {
  TESMIR_FIELDS(VideoLiveness)
};
struct DocumentCheck {
  TESMIR_FIELDS(DocumentCheck)
};
// No biometric template reaches the ledger.
struct BiometricDeduplication {
  TESMIR_FIELDS(BiometricDeduplication)
};
struct SocialGraph {
  TESMIR_FIELDS(SocialGraph)
};
struct GovernmentRegistry {
  TESMIR_FIELDS(GovernmentRegistry)
};
struct Notarised {
  TESMIR_FIELDS(Notarised)
};
struct ExistingCredential {
  TESMIR_FIELDS(ExistingCredential)
};
// Carried over from a prior attestation rather than established afresh.
struct Inherited {
  Bytes32 prior{};
  TESMIR_FIELDS(Inherited, prior)
};
struct Scheme {
  Bytes32 scheme_id{};
  TESMIR_FIELDS(Scheme, scheme_id)
};
struct Undisclosed {
  TESMIR_FIELDS(Undisclosed)
};
}  // namespace personhood_method

// How personhood was established: a closed set of labels, never a string.
using PersonhoodMethod =
    std::variant<personhood_method::InPerson, personhood_method::VideoLiveness, personhood_method::DocumentCheck,
                 personhood_method::BiometricDeduplication, personhood_method::SocialGraph,
                 personhood_method::GovernmentRegistry, personhood_method::Notarised,
                 personhood_method::ExistingCredential, personhood_method::Inherited, personhood_method::Scheme,
                 personhood_method::Undisclosed>;

// Indices 0-3 rise in strength.
TESMIR_ENUM(PersonhoodAssurance, Provisional, Standard, High, Maximum, Reaffirmed, Unstated)

// Tag 201: a unique living human within a stated population. It carries no attribute of the
// person, nor a digest of one.
struct PersonhoodAttest {
  Bytes32 attestation_id{};
  AccountId subject;
  Bytes32 accreditation_id{};
  UniquenessScope uniqueness_scope;
  PersonhoodMethod method;
  PersonhoodAssurance assurance{};
  std::optional<Timestamp> expires_at;
  std::optional<Bytes32> supersedes;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(PersonhoodAttest, attestation_id, subject, accreditation_id, uniqueness_scope, method, assurance,
                expires_at, supersedes, ext)
};

// The same rungs as PersonhoodAssurance, kept a separate type so either ladder can grow alone.
TESMIR_ENUM(AttestationAssurance, Provisional, Standard, High, Maximum, Reaffirmed, Unstated)

// Tag 203: a claim about an account under any scope but personhood (which has its own verb).
struct ScopedAttest {
  Bytes32 attestation_id{};
  AccountId subject;
  Bytes32 accreditation_id{};
  AccreditationScope scope{};
  AttestationAssurance assurance{};
  std::optional<Timestamp> expires_at;
  std::optional<Bytes32> supersedes;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(ScopedAttest, attestation_id, subject, accreditation_id, scope, assurance, expires_at, supersedes,
                ext)
};

}  // namespace tesmir

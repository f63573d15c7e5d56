#pragma once
// Governance: parameter updates and verb switches, its typed registries, proposals and
// ballots with their cancel, the checkpoint attestation, and the chain-wide halt and its
// resume. `RegistryOp` and its attribute types are defined here once; proposals carry the same
// operation in the same encoding. Each proposal and ballot verb names its acting party on the
// wire, so it may differ from the transaction's sender.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

// ---------------------------------------------------------------------------------------
// Governance parameters and verbs. `activation_time` absent: at once; present: scheduled,
// applied exactly once at or after that chain time. Names are checked by the ledger.

struct GovernanceParamUpdate {
  std::string param_name;
  u128 value = 0;
  std::optional<Timestamp> activation_time;
  TESMIR_FIELDS(GovernanceParamUpdate, param_name, value, activation_time)
};

// A disabled verb is refused as not active from then on.
struct GovernanceVerbDisable {
  std::string verb_name;
  std::optional<Timestamp> activation_time;
  TESMIR_FIELDS(GovernanceVerbDisable, verb_name, activation_time)
};

struct GovernanceVerbEnable {
  std::string verb_name;
  std::optional<Timestamp> activation_time;
  TESMIR_FIELDS(GovernanceVerbEnable, verb_name, activation_time)
};

// ---------------------------------------------------------------------------------------
// AttributeType: the declared type of a registry attribute. The codec never checks a value
// against it; the registry does when a write is applied.

namespace attribute_type {

struct Bool {
  TESMIR_FIELDS(Bool)
};
struct U64 {
  TESMIR_FIELDS(U64)
};
struct U128 {
  TESMIR_FIELDS(U128)
};
struct I64 {
  TESMIR_FIELDS(I64)
};
struct Bytes {
  std::uint32_t max_len = 0;
  TESMIR_FIELDS(Bytes, max_len)
};
// A fixed 32-byte value.
struct Bytes32 {
  TESMIR_FIELDS(Bytes32)
};
// `charset` is an allow-list of the ASCII bytes a value may hold, not a pattern.
struct String {
  ::tesmir::Bytes charset;
  std::uint32_t max_len = 0;
  TESMIR_FIELDS(String, charset, max_len)
};
// Distinct from `Bytes32` so that an account can never be mistaken for an opaque hash.
struct AccountId {
  TESMIR_FIELDS(AccountId)
};
// A value stores the chosen word itself, never its position in `allowed`.
struct OneOf {
  std::vector<std::string> allowed;
  TESMIR_FIELDS(OneOf, allowed)
};

}  // namespace attribute_type

using AttributeType = std::variant<attribute_type::Bool, attribute_type::U64, attribute_type::U128, attribute_type::I64,
                                   attribute_type::Bytes, attribute_type::Bytes32, attribute_type::String,
                                   attribute_type::AccountId, attribute_type::OneOf>;

// ---------------------------------------------------------------------------------------
// AttributeValue: one value per AttributeType variant, in the same order.

namespace attribute_value {

struct Bool {
  bool value = false;
  TESMIR_TRANSPARENT(Bool, value)
};
struct U64 {
  std::uint64_t value = 0;
  TESMIR_TRANSPARENT(U64, value)
};
struct U128 {
  u128 value = 0;
  TESMIR_TRANSPARENT(U128, value)
};
struct I64 {
  std::int64_t value = 0;
  TESMIR_TRANSPARENT(I64, value)
};
struct Bytes {
  ::tesmir::Bytes value;
  TESMIR_TRANSPARENT(Bytes, value)
};
struct Bytes32 {
  ::tesmir::Bytes32 value{};
  TESMIR_TRANSPARENT(Bytes32, value)
};
struct String {
  std::string value;
  TESMIR_TRANSPARENT(String, value)
};
// The account's raw bytes: every JSON form of a value (a proposal's effect, a stored row)
// is the array of 32 integers, never the Base58 text.
struct AccountId {
  ::tesmir::Bytes32 value{};
  TESMIR_TRANSPARENT(AccountId, value)
};
// The chosen word.
struct OneOf {
  std::string value;
  TESMIR_TRANSPARENT(OneOf, value)
};

}  // namespace attribute_value

using AttributeValue = std::variant<attribute_value::Bool, attribute_value::U64, attribute_value::U128,
                                    attribute_value::I64, attribute_value::Bytes, attribute_value::Bytes32,
                                    attribute_value::String, attribute_value::AccountId, attribute_value::OneOf>;

// The definition of one registry attribute; `required`: every member must carry it.
struct AttributeDef {
  std::string name;
  AttributeType ty;
  bool required = false;
  TESMIR_FIELDS(AttributeDef, name, ty, required)
};

// ---------------------------------------------------------------------------------------
// RegistryOp: one write to a governance registry of members, each keyed by `member_key` and
// carrying typed attributes.

namespace registry_op {

// A new registry, or attributes added to an existing one.
struct Define {
  std::string registry_id;
  std::vector<AttributeDef> attributes;
  TESMIR_FIELDS(Define, registry_id, attributes)
};

// (attribute name, value) pairs written together, all or none.
struct Upsert {
  std::string registry_id;
  std::string member_key;
  std::vector<std::tuple<std::string, AttributeValue>> attributes;
  TESMIR_FIELDS(Upsert, registry_id, member_key, attributes)
};

struct Remove {
  std::string registry_id;
  std::string member_key;
  TESMIR_FIELDS(Remove, registry_id, member_key)
};

}  // namespace registry_op

using RegistryOp = std::variant<registry_op::Define, registry_op::Upsert, registry_op::Remove>;

// ---------------------------------------------------------------------------------------
// Registry writes

// `proposal_id` absent: a direct write by the single governance authority; present: the
// proposal vertex that authorised it.
struct GovernanceRegistryWrite {
  RegistryOp op;
  std::optional<Bytes32> proposal_id;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(GovernanceRegistryWrite, op, proposal_id, ext)
};

// ---------------------------------------------------------------------------------------
// Halt and resume

// The halt is always total: it carries a fixed-width public commitment to its reason and
// nothing that could single out accounts, verbs or amounts.
struct HaltOrder {
  Bytes32 reason{};
  TESMIR_FIELDS(HaltOrder, reason)
};

struct ResumeCheckpoint {
  TxId halt_order_id{};
  TESMIR_FIELDS(ResumeCheckpoint, halt_order_id)
};

// ---------------------------------------------------------------------------------------
// Checkpoint attestation

namespace checkpoint_authority {
struct Founder {
  TESMIR_FIELDS(Founder)
};
struct SelfAsserted {
  TESMIR_FIELDS(SelfAsserted)
};
// m of n over a named set.
struct Quorum {
  Bytes32 set_id{};
  std::uint32_t signed_ = 0;  // field name "signed"
  std::uint32_t set_size = 0;
  TESMIR_FIELDS(Quorum, set_id, signed_, set_size)
  static constexpr std::string_view tesmir_renames = "signed_=signed";
};
// A body speaking with one voice as constituted at `epoch`.
struct ValidatorSet {
  Bytes32 set_id{};
  std::uint64_t epoch = 0;
  TESMIR_FIELDS(ValidatorSet, set_id, epoch)
};
struct Delegated {
  Bytes32 delegation_id{};
  TESMIR_FIELDS(Delegated, delegation_id)
};
struct Governance {
  Bytes32 decision_id{};
  TESMIR_FIELDS(Governance, decision_id)
};
struct Scheme {
  Bytes32 scheme_id{};
  TESMIR_FIELDS(Scheme, scheme_id)
};
}  // namespace checkpoint_authority

// Under what authority a checkpoint attestation is made.
using CheckpointAuthority =
    std::variant<checkpoint_authority::Founder, checkpoint_authority::SelfAsserted, checkpoint_authority::Quorum,
                 checkpoint_authority::ValidatorSet, checkpoint_authority::Delegated,
                 checkpoint_authority::Governance, checkpoint_authority::Scheme>;

// Indices 0-3 rise in strength; `Archived` and `Disputed` stand outside that order.
TESMIR_ENUM(CheckpointClaim, Observed, WellFormed, Replayed, Final, Archived, Disputed)

// Tag 202: vouches for a checkpoint by its header hash alone; the attester's signature is the
// transaction's.
struct CheckpointAttest {
  Bytes32 attestation_id{};
  Bytes32 checkpoint_hash{};
  AccountId attester;
  CheckpointAuthority authority;
  CheckpointClaim claim{};
  std::optional<Timestamp> expires_at;
  std::optional<Bytes32> supersedes;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(CheckpointAttest, attestation_id, checkpoint_hash, attester, authority, claim, expires_at,
                supersedes, ext)
};

// ---------------------------------------------------------------------------------------
// Proposals and ballots

namespace governance_effect {
// Passes and changes nothing: a recorded position of the franchise.
struct Advisory {
  TESMIR_FIELDS(Advisory)
};
struct ParamUpdate {
  std::string param_name;
  u128 value = 0;
  std::optional<Timestamp> activation_time;  // absent: at the tally
  TESMIR_FIELDS(ParamUpdate, param_name, value, activation_time)
};
// Names the verb by its wire tag, not by its name.
struct VerbDisable {
  std::uint16_t verb_ordinal = 0;
  std::optional<Timestamp> activation_time;
  TESMIR_FIELDS(VerbDisable, verb_ordinal, activation_time)
};
struct VerbEnable {
  std::uint16_t verb_ordinal = 0;
  std::optional<Timestamp> activation_time;
  TESMIR_FIELDS(VerbEnable, verb_ordinal, activation_time)
};
struct RegistryWrite {
  RegistryOp op;
  TESMIR_FIELDS(RegistryWrite, op)
};
}  // namespace governance_effect

// The whole of what a passed proposal can do. No variant moves value, changes the wire or the
// voting procedure, or carries an extension field.
using GovernanceEffect =
    std::variant<governance_effect::Advisory, governance_effect::ParamUpdate, governance_effect::VerbDisable,
                 governance_effect::VerbEnable, governance_effect::RegistryWrite>;

// Tag 204: the whole effect travels on the wire, so nothing is left to reveal after the vote.
struct GovernanceProposalOpen {
  Bytes32 proposal_id{};
  AccountId proposer;
  GovernanceEffect effect;
  Timestamp voting_opens_at = 0;
  Timestamp voting_closes_at = 0;
  Bytes32 rationale_hash{};
  std::uint32_t registry_epoch = 0;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(GovernanceProposalOpen, proposal_id, proposer, effect, voting_opens_at, voting_closes_at,
                rationale_hash, registry_epoch, ext)
};

// `Against` is first so that a zero-filled payload can never read as assent.
TESMIR_ENUM(BallotChoice, Against, For, Abstain)

// Tag 205: no weight, no effect and no cast time.
struct GovernanceBallotCast {
  Bytes32 proposal_id{};
  AccountId voter;
  Bytes32 attestation_id{};
  BallotChoice choice{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(GovernanceBallotCast, proposal_id, voter, attestation_id, choice, ext)
};

// Tag 207: how many verifiers, then who. The two answers are not compared by the codec.
struct GovernanceReconstitutionBallot {
  Bytes32 reconstitution_id{};
  AccountId node;
  std::uint16_t verifier_count = 0;
  std::vector<AccountId> verifier_set;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(GovernanceReconstitutionBallot, reconstitution_id, node, verifier_count, verifier_set, ext)
};

// Tag 224: withdraws one pending scheduled change. `activation_time` pins the one change aimed
// at, so the cancel cannot reach a later change scheduled under the same subject.
struct GovernanceCancel {
  std::string subject;
  std::int64_t activation_time = 0;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(GovernanceCancel, subject, activation_time, ext)
};

}  // namespace tesmir

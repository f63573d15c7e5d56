#pragma once
// Sign of life and guardianship of time locks, governance's relic class labels and its typed
// registries. `RegistryOp` and its attribute types are defined here once; governance proposals
// carry the same operation in the same encoding.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

// ---------------------------------------------------------------------------------------
// GuardianRotationOp: the grantor's four settings (0-3) and the guardian's resignation (4).

namespace guardian_rotation_op {

// Absent removes the primary guardian.
struct SetPrimary {
  std::optional<DilithiumPublicKey> guardian;
  TESMIR_FIELDS(SetPrimary, guardian)
};

// Absent removes the alternate guardian.
struct SetAlternate {
  std::optional<DilithiumPublicKey> guardian;
  TESMIR_FIELDS(SetAlternate, guardian)
};

// The instant guardian authority lapses; absent clears it.
struct SetGuardianUntil {
  std::optional<std::uint64_t> until;
  TESMIR_FIELDS(SetGuardianUntil, until)
};

// How many executors must agree before an executor acts; absent clears it.
struct SetExecutorThreshold {
  std::optional<std::uint8_t> threshold;
  TESMIR_FIELDS(SetExecutorThreshold, threshold)
};

struct Resign {
  TESMIR_FIELDS(Resign)
};

}  // namespace guardian_rotation_op

using GuardianRotationOp =
    std::variant<guardian_rotation_op::SetPrimary, guardian_rotation_op::SetAlternate,
                 guardian_rotation_op::SetGuardianUntil, guardian_rotation_op::SetExecutorThreshold,
                 guardian_rotation_op::Resign>;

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
// Verbs

// The grantor asserts it is alive, refreshing the lock's attestation.
struct SignOfLifeAttest {
  TimeLockId lock_id{};
  TESMIR_FIELDS(SignOfLifeAttest, lock_id)
};

// The guardian claims a lock whose grantor has stopped attesting.
struct GuardianClaim {
  TimeLockId lock_id{};
  TESMIR_FIELDS(GuardianClaim, lock_id)
};

struct GuardianRotate {
  TimeLockId lock_id{};
  GuardianRotationOp op;
  TESMIR_FIELDS(GuardianRotate, lock_id, op)
};

// A relic class label, unrelated to units of account; `allowed` false removes it.
struct GovernanceRelicDenominationSet {
  std::string denomination;
  bool allowed = false;
  TESMIR_FIELDS(GovernanceRelicDenominationSet, denomination, allowed)
};

// `proposal_id` absent: a direct write by the single governance authority; present: the
// proposal vertex that authorised it.
struct GovernanceRegistryWrite {
  RegistryOp op;
  std::optional<Bytes32> proposal_id;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(GovernanceRegistryWrite, op, proposal_id, ext)
};

}  // namespace tesmir

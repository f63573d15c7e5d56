#pragma once
// The governance registries' records in the meta tree: a registry's definition under
// "reg/schema/<id>", a row under "reg/row/<id>/<member>", the one-name-per-account index of
// the "qvtag" registry under "reg/acct/qvtag/<account>", and the schema epoch, raised by one
// at every definition. Compact JSON through the typed mapping, members in field order. A row
// value of type AccountId is kept as its 32 raw bytes (an array of integers), never as text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/actions/governance.hpp"
#include "core/json/reader.hpp"
#include "core/types.hpp"
#include "state/records/debug_text.hpp"

namespace tesmir::records {

inline constexpr std::string_view kRegistrySchemaPrefix = "reg/schema/";
inline constexpr std::string_view kRegistryRowPrefix = "reg/row/";
inline constexpr std::string_view kRegistryAccountPrefix = "reg/acct/";
inline constexpr std::string_view kRegistrySchemaEpochKey = "registry/v1/schema_epoch";
inline constexpr std::string_view kRegistrySunsetKey = "governance_registry_sunset_ts";

namespace stored_attribute {
struct AccountId {
  Bytes32 value{};
  TESMIR_TRANSPARENT(AccountId, value)
};
}  // namespace stored_attribute

using StoredAttributeValue =
    std::variant<attribute_value::Bool, attribute_value::U64, attribute_value::U128, attribute_value::I64,
                 attribute_value::Bytes, attribute_value::Bytes32, attribute_value::String, stored_attribute::AccountId,
                 attribute_value::OneOf>;

StoredAttributeValue stored_attribute_value(const AttributeValue& v);

struct RegistryDefinition {
  std::string authority;
  std::optional<std::string> attest_scope;
  std::vector<AttributeDef> attributes;
  Timestamp defined_at = 0;
  TESMIR_FIELDS(RegistryDefinition, authority, attest_scope, attributes, defined_at)
};

struct RegistryRow {
  std::string account_id;  // the subject's Base58 text
  Timestamp registered_at = 0;
  std::optional<std::string> attestation;  // 64 lower-case hex digits
  std::vector<std::tuple<std::string, StoredAttributeValue>> attributes;
  TESMIR_FIELDS(RegistryRow, account_id, registered_at, attestation, attributes)
};

struct RegistryAccountIndex {
  std::string canonical;
  TESMIR_FIELDS(RegistryAccountIndex, canonical)
};

std::string registry_schema_key(std::string_view registry_id);
std::string registry_row_key(std::string_view registry_id, std::string_view member_key);
std::string registry_account_key(std::string_view registry_id, std::string_view account_text);

std::string encode_registry_definition(const RegistryDefinition& d);
std::string encode_registry_row(const RegistryRow& r);
std::string encode_registry_account_index(const RegistryAccountIndex& i);
json::Result<RegistryDefinition> decode_registry_definition(std::span<const std::uint8_t> value);
json::Result<RegistryRow> decode_registry_row(std::span<const std::uint8_t> value);
json::Result<RegistryAccountIndex> decode_registry_account_index(std::span<const std::uint8_t> value);

// The text forms refusals show: `U64`, `Bytes { max_len: 2048 }`,
// `String { charset: [97, 98], max_len: 32 }`, `OneOf { allowed: ["a"] }`; `I64(-7)`,
// `Bytes([1, 2])`, `String("x")`, `AccountId(AccountId(XXXXXXXX))`.
std::string attribute_type_debug(const AttributeType& t);
std::string attribute_value_debug(const AttributeValue& v);

}  // namespace tesmir::records

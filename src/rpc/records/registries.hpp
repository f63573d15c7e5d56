#pragma once
// The answers of the registry, group, agent and child-chain reads, each written member by
// member in its declared order, every member always present (an absent one as null). Texts
// the stored records hold are copied unchanged; byte values the records hold as bytes are
// lower-case hexadecimal, except a registry row's attribute values, which keep the JSON form
// the row stores (`Bytes32` and `AccountId` as arrays of 32 numbers).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/actions/governance.hpp"
#include "core/json/codec.hpp"
#include "core/json/hex_text.hpp"
#include "state/records/governance/registry.hpp"

namespace tesmir::rpc {

// ---- child chains

struct RpcChildRecord {
  std::string name_space;
  std::string record_id;
  std::string payload;
  json::Hex32 payload_hash;
  std::string dag_vertex_id;
  std::uint64_t stored_at = 0;
  std::optional<std::string> previous_record_id;
  TESMIR_FIELDS(RpcChildRecord, name_space, record_id, payload, payload_hash, dag_vertex_id, stored_at,
                previous_record_id)
  TESMIR_JSON_RENAMES("name_space=namespace")
};

// One element of the approved namespace list; a text member the element lacks is empty.
struct RpcChildNamespace {
  std::string name_space;
  std::string display_name;
  std::string description;
  std::uint64_t record_count = 0;
  std::string status;
  std::uint64_t approved_at = 0;
  TESMIR_FIELDS(RpcChildNamespace, name_space, display_name, description, record_count, status, approved_at)
  TESMIR_JSON_RENAMES("name_space=namespace")
};

struct RpcChildChainStats {
  std::string name_space;
  std::uint64_t total_records = 0;
  std::uint64_t records_today = 0;
  std::uint64_t oldest_record_timestamp = 0;
  std::uint64_t newest_record_timestamp = 0;
  std::uint64_t daily_limit = 0;
  std::uint64_t daily_remaining = 0;
  TESMIR_FIELDS(RpcChildChainStats, name_space, total_records, records_today, oldest_record_timestamp,
                newest_record_timestamp, daily_limit, daily_remaining)
  TESMIR_JSON_RENAMES("name_space=namespace")
};

// ---- governance registries

// An attribute of a registry row: its value as the row stores it, a one-member object named
// after the value's kind.
struct RpcRegistryAttribute {
  std::string name;
  records::StoredAttributeValue value;
  TESMIR_FIELDS(RpcRegistryAttribute, name, value)
};

// One row of a registry with the two texts it was found under.
struct RpcRegistryMember {
  std::string registry_id;
  std::string member_key;
  std::string account_id;
  std::int64_t registered_at = 0;
  std::optional<std::string> attestation;
  std::vector<RpcRegistryAttribute> attributes;
  TESMIR_FIELDS(RpcRegistryMember, registry_id, member_key, account_id, registered_at, attestation, attributes)
};

// A declared attribute: its type as a kind name ("U64") or a one-member object naming the
// kind and holding its members ({"Bytes":{"max_len":64}}).
struct RpcAttributeDef {
  std::string name;
  AttributeType ty;
  bool required = false;
  TESMIR_FIELDS(RpcAttributeDef, name, ty, required)
};

struct RpcRegistryDefinition {
  std::string registry_id;
  std::string authority;
  std::optional<std::string> attest_scope;
  std::int64_t defined_at = 0;
  std::vector<RpcAttributeDef> attributes;
  TESMIR_FIELDS(RpcRegistryDefinition, registry_id, authority, attest_scope, defined_at, attributes)
};

// ---- groups

// A stored group, its members in byte order of their names (the form a generic answer takes).
struct RpcGroup {
  std::uint64_t created_at = 0;
  std::string group_id;  // the caller's text, letter case kept
  std::uint64_t member_count = 0;  // as stored, not recounted
  std::vector<json::HexBytes> members;
  json::Hex32 name_hash;
  json::HexBytes owner_pubkey;
  std::string status;
  TESMIR_FIELDS(RpcGroup, created_at, group_id, member_count, members, name_hash, owner_pubkey, status)
};

struct RpcGroupMembership {
  bool member = false;
  TESMIR_FIELDS(RpcGroupMembership, member)
};

}  // namespace tesmir::rpc

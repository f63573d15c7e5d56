#pragma once
// The child-chain namespace registry: two JSON arrays in the meta tree, the approved
// namespaces that records are written into and the pending applications the promotion sweep
// turns into approved ones. A name is in at most one place and a bond backs at most one
// tenant, across both arrays; every reader but the record path loads the pair through the
// validating loader, so a store that breaks either rule stops registration, deregistration
// and the sweep rather than being read past.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::records {
struct TimeLockContract;
}
namespace tesmir::state {
class StateDb;
}

namespace tesmir::engine {

class Staging;

inline constexpr std::string_view kApprovedNamespaces = "child_chain_approved_namespaces";
inline constexpr std::string_view kPendingApplications = "child_chain_pending_applications";
inline constexpr std::uint64_t kDefaultMaxRecordsPerDay = 100'000;

// How a reader of the lists gets them: the decoding the store keeps for the stored bytes
// (dropped by every write of either key, rollbacks and recovery included), or the literal
// read, parse and validation on every call, the reference the kept one is checked against.
enum class RegistryRead : std::uint8_t { Derived, Literal };

// One stored list as read: absent, bytes that are not a JSON array, or the array with the
// position of the first element naming each namespace.
struct NamespaceList {
  bool present = false;
  bool is_array = false;
  json::Array items;
  std::unordered_map<std::string, std::size_t> first_by_name;
  // The first element that is an object whose "namespace" is the string `name`.
  const json::Value* first_named(std::string_view name) const;
};

struct NamespaceRegistry {
  std::shared_ptr<const NamespaceList> approved_list;
  std::shared_ptr<const NamespaceList> pending_list;
  // The bond of every tenant entry (any whose "protocol_owned" is not true) of either array.
  std::set<Bytes32> tenant_bonds;
  const json::Array& approved() const { return approved_list->items; }
  const json::Array& pending() const { return pending_list->items; }
};

// Both arrays, validated together. The answer, the validation's refusal included, depends on
// the two stored values alone, so it is kept for them.
Result<std::shared_ptr<const NamespaceRegistry>> load_namespace_registry(const state::StateDb& db,
                                                                         RegistryRead read = RegistryRead::Derived);
// The name rule: 1 to 32 bytes, an optional leading '@', then [a-z0-9-] not starting with '-'.
Result<void> validate_child_chain_namespace(std::string_view name);

// The gate as registration and the sweep read it: a bool or 0/1, anything else a fault.
Result<bool> child_chains_enabled_strict(const state::StateDb& db);
// The gate as the record path reads it: every doubt about the stored value disables; a
// store error reading it is that error.
Result<bool> child_chains_enabled_lenient(const state::StateDb& db);

// The bond the chain requires now, in velkins.
Result<Balance> required_child_chain_bond(const state::StateDb& db);

// An entry's owner (BLAKE3 of its hexadecimal "owner_pubkey") and bond id, read as the
// loader validates them.
Result<AccountId> namespace_entry_owner(const json::Value& entry);
Result<Bytes32> namespace_entry_bond_id(const json::Value& entry);

// The bond is a live plain self-lock of `owner` holding something.
Result<void> check_namespace_bond_ownership(const records::TimeLockContract& lock, const AccountId& owner);
// The lock is held by `owner` on every side (its sender, recipient account, recipient key
// and any reassigned beneficiary).
bool bond_held_by(const records::TimeLockContract& lock, const AccountId& owner);

// Whether a tenant entry of either array names the lock as its bond.
Result<bool> deposit_lock_backs_namespace(const state::StateDb& db, const Bytes32& lock_id,
                                          RegistryRead read = RegistryRead::Derived);

// Writes one array back, its objects' members in byte order of their names.
Result<void> write_namespace_list(Staging& staging, std::string_view key, const json::Array& list);

// The approved entry of `name` as the record path finds it: the first element of the
// approved array that is an object naming it, where an absent list or one that is not a JSON
// array is empty. A store error reading it is that error. `entry` points into `list`.
struct RecordNamespace {
  std::shared_ptr<const NamespaceList> list;
  const json::Value* entry = nullptr;
};
Result<RecordNamespace> approved_namespace_for_records(const state::StateDb& db, std::string_view name,
                                                       RegistryRead read = RegistryRead::Derived);

// "namespace state {name}: {reason}".
TesmirError namespace_state_error(std::string_view name, std::string_view reason);

}  // namespace tesmir::engine

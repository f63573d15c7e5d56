#pragma once
// The child-chain namespace registry: two JSON arrays in the meta tree, the approved
// namespaces that records are written into and the pending applications the promotion sweep
// turns into approved ones. A name is in at most one place and a bond backs at most one
// tenant, across both arrays; every reader but the record path loads the pair through the
// validating loader, so a store that breaks either rule stops registration, deregistration
// and the sweep rather than being read past.
#include <cstdint>
#include <memory>
#include <string_view>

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

struct NamespaceRegistry {
  json::Array approved;
  json::Array pending;
};

// Both arrays, validated together.
Result<NamespaceRegistry> load_namespace_registry(const state::StateDb& db);
// The name rule: 1 to 32 bytes, an optional leading '@', then [a-z0-9-] not starting with '-'.
Result<void> validate_child_chain_namespace(std::string_view name);

// The gate as registration and the sweep read it: a bool or 0/1, anything else a fault.
Result<bool> child_chains_enabled_strict(const state::StateDb& db);
// The gate as the record path reads it: every doubt disables.
bool child_chains_enabled_lenient(const state::StateDb& db);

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
Result<bool> deposit_lock_backs_namespace(const state::StateDb& db, const Bytes32& lock_id);

// Writes one array back, its objects' members in byte order of their names.
Result<void> write_namespace_list(Staging& staging, std::string_view key, const json::Array& list);

// The approved array as the record path reads it (an unreadable list is empty), parsed once
// for as long as its stored bytes stay the same.
std::shared_ptr<const json::Array> approved_namespaces_for_records(const state::StateDb& db);

// "namespace state {name}: {reason}".
TesmirError namespace_state_error(std::string_view name, std::string_view reason);

}  // namespace tesmir::engine

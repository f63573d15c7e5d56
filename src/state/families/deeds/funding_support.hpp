#pragma once
// What deed funding reads outside the signal records: whether a deposit lock already bonds a
// child-chain namespace, a governance registry's JSON row, and the debit that must move value
// at once, with the fixed refusals the funding and fee code share.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "state/debit_policy.hpp"

namespace tesmir::state {
class StateDb;
}
namespace tesmir::engine {
class Staging;
}

namespace tesmir::state::deeds {

inline constexpr std::string_view kApprovedNamespacesKey = "child_chain_approved_namespaces";
inline constexpr std::string_view kPendingApplicationsKey = "child_chain_pending_applications";

// The approved namespaces and the pending applications, each a JSON list (an absent key is an
// empty list).
struct NamespaceRegistry {
  std::vector<json::Value> approved;
  std::vector<json::Value> pending;
};
Result<NamespaceRegistry> load_namespace_registry(const StateDb& db);

// The 32-byte lock id in a record's hexadecimal "bond_lock_id".
Result<Bytes32> namespace_record_bond_lock_id(const json::Value& record);

// The bonds of every namespace record, each record read once, answering for any number of
// locks what walking the pending applications and then the approved namespaces would: true at
// the first record bonded by the lock, the refusal of the first unreadable record met before.
class NamespaceBonds {
 public:
  static NamespaceBonds of(const NamespaceRegistry& registry);
  Result<bool> backs(const Bytes32& lock_id) const;

 private:
  struct Hash {
    std::size_t operator()(const Bytes32& b) const noexcept;
  };
  std::unordered_map<Bytes32, std::size_t, Hash> first_at_;  // lock id -> walk position
  std::optional<std::pair<std::size_t, TesmirError>> first_refusal_;
};

// Whether the lock bonds a namespace. Callers asking about several locks in one action load
// NamespaceBonds once instead.
Result<bool> lock_backs_namespace_registration(const StateDb& db, const Bytes32& lock_id);

// NamespaceBonds::of the loaded registry, or the load's refusal. The answer depends on the two
// stored lists alone, so unless `literal` asks for the load on every call (the reference) it
// is the decoding the store keeps for their bytes; a read error is returned and never kept.
Result<std::shared_ptr<const NamespaceBonds>> namespace_bonds(const StateDb& db, bool literal = false);

// A registry host's row, as JSON: an object (any member order, unknown members skipped, a
// repeated one refused, a missing attestation read as null) or an array of the four in order.
struct RegistryRow {
  std::string account_id;
  std::int64_t registered_at = 0;
  std::optional<std::string> attestation;
  std::vector<json::Value> attributes;
  TESMIR_FIELDS(RegistryRow, account_id, registered_at, attestation, attributes)
};
json::Result<RegistryRow> parse_registry_row(std::span<const std::uint8_t> bytes);

// Debits `amount` at once through the transaction's staging handle; 0 does nothing. A debit
// the account's policy would turn into a delayed protected send is refused with "native
// reference M4: {label} cannot be protected-send routed" (the transaction it fails drops the
// pending send the policy staged).
Result<void> debit_nonzero_without_routing(engine::Staging& staging, records::Account& account, Balance amount,
                                           const DebitRoute& route, std::string_view label);

// "arithmetic overflow: v2 fill publisher share would overflow".
TesmirError publisher_share_overflow();

}  // namespace tesmir::state::deeds

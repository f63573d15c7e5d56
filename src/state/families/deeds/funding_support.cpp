/*
 * Finds out whether a lock already bonds a namespace, and supplies small helpers for registry rows
 * and immediate debits. Two JSON lists are read from the store's metadata, NamespaceBonds::of
 * flattens them into a map from lock id to position, and backs answers from that map.
 * namespace_bonds reaches the same result by loading afresh or through the value the store keeps
 * for bonds_of. Both routes decode the approved list first, yet walk the pending one first, and
 * both orders decide which refusal a caller gets.
 */
#include "state/families/deeds/funding_support.hpp"

#include <cstring>

#include "core/json/codec.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/db_derived.hpp"
#include "state/engine/verb.hpp"
#include "state/families/deeds/funding_rules.hpp"

namespace tesmir::state::deeds {
namespace {

TesmirError bond_refusal(std::string_view detail) {
  return TesmirError::Storage("namespace state bond_lock_id: " + std::string(detail));
}

// An absent key is an empty list, but bytes that are present and do not decode are a storage
// error. The key serves only to name the list in that error.
Result<std::vector<json::Value>> decode_list(const std::optional<Bytes>& raw, std::string_view key) {
  if (!raw) return std::vector<json::Value>{};
  auto list = json::decode<std::vector<json::Value>>(std::span<const std::uint8_t>(*raw));
  if (!list) return fail(TesmirError::Storage("namespace state " + std::string(key) + ": " + list.error().to_string()));
  return std::move(*list);
}

Result<std::vector<json::Value>> load_list(const StateDb& db, std::string_view key) {
  const auto raw = TESMIR_TRY(db.get_meta(key));
  return decode_list(raw, key);
}

// Only a JSON boolean true counts. A missing member, a null or the string "true" leaves the record
// subject to the bond check.
bool protocol_owned(const json::Value& record) {
  const json::Value* owned = record.find("protocol_owned");
  return owned && owned->is_bool() && owned->as_bool();
}

}  // namespace

Result<NamespaceRegistry> load_namespace_registry(const StateDb& db) {
  NamespaceRegistry r;
  r.approved = TESMIR_TRY(load_list(db, kApprovedNamespacesKey));
  r.pending = TESMIR_TRY(load_list(db, kPendingApplicationsKey));
  return r;
}

Result<Bytes32> namespace_record_bond_lock_id(const json::Value& record) {
  const json::Value* id = record.find("bond_lock_id");
  if (!id || !id->is_string()) return fail(bond_refusal("expected a timelock ID encoded as hex"));
  auto bytes = crypto::hex_decode(id->as_string());
  if (!bytes) return fail(bond_refusal("expected a timelock ID encoded as hex"));
  // The length must be settled before the copy below, which always reads 32 bytes. Valid hex of 62
  // digits, for example, gives 31 bytes and is refused here.
  if (bytes->size() != 32) return fail(bond_refusal("expected exactly 32 bytes"));
  Bytes32 out{};
  std::memcpy(out.data(), bytes->data(), 32);
  return out;
}

// Takes the leading bytes of the id as the hash. Ids that share them merely collide, since the map
// still compares whole keys. The value follows the host's byte order, so it suits in-memory use
// only.
std::size_t NamespaceBonds::Hash::operator()(const Bytes32& b) const noexcept {
  std::size_t h = 0;
  std::memcpy(&h, b.data(), sizeof h);
  return h;
}

NamespaceBonds NamespaceBonds::of(const NamespaceRegistry& registry) {
  NamespaceBonds bonds;
  std::size_t at = 0;
  for (const auto* list : {&registry.pending, &registry.approved}) {
    for (const json::Value& record : *list) {
      // The position advances for every record, including those skipped next, and runs on across
      // both lists: with two pending applications, the first approved namespace is at 2.
      const std::size_t here = at++;
      // Protocol-owned namespaces carry no bond.
      if (record.is_object() && protocol_owned(record)) continue;
      auto id = namespace_record_bond_lock_id(record);
      if (!id) {
        // Nothing after the first refusal is ever reached.
        bonds.first_refusal_.emplace(here, std::move(id.error()));
        return bonds;
      }
      // try_emplace leaves an existing entry alone, so a lock id that appears twice keeps its
      // earliest position.
      bonds.first_at_.try_emplace(*id, here);
    }
  }
  return bonds;
}

Result<bool> NamespaceBonds::backs(const Bytes32& lock_id) const {
  // The map is consulted before the refusal because it holds only ids met ahead of it. With
  // pending [A, unreadable] and approved [B], A gives true while B gives the refusal; false is
  // returned only when the whole walk succeeded.
  auto found = first_at_.find(lock_id);
  if (found != first_at_.end()) return true;
  if (first_refusal_) return fail(first_refusal_->second);
  return false;
}

Result<bool> lock_backs_namespace_registration(const StateDb& db, const Bytes32& lock_id) {
  auto registry = TESMIR_TRY(load_namespace_registry(db));
  return NamespaceBonds::of(registry).backs(lock_id);
}

namespace {

// The bonds of the two stored lists, or the refusal of the first that does not decode (the
// approved list is decoded before the pending one).
struct DerivedBonds {
  // bonds_of sets exactly one of the two members, so this pointer is null whenever a refusal is
  // present.
  std::shared_ptr<const NamespaceBonds> bonds;
  std::optional<TesmirError> refusal;
};

// Works from the raw bytes alone, so equal bytes give an equal answer and the result can be kept.
// A decoding failure is stored inside the result for the same reason, instead of being returned as
// an error.
DerivedBonds bonds_of(const std::optional<Bytes>& approved, const std::optional<Bytes>& pending) {
  DerivedBonds out;
  NamespaceRegistry registry;
  auto a = decode_list(approved, kApprovedNamespacesKey);
  if (!a) {
    out.refusal = std::move(a.error());
    return out;
  }
  auto p = decode_list(pending, kPendingApplicationsKey);
  if (!p) {
    out.refusal = std::move(p.error());
    return out;
  }
  registry.approved = std::move(*a);
  registry.pending = std::move(*p);
  out.bonds = std::make_shared<const NamespaceBonds>(NamespaceBonds::of(registry));
  return out;
}

}  // namespace

Result<std::shared_ptr<const NamespaceBonds>> namespace_bonds(const StateDb& db, bool literal) {
  if (literal) {
    const NamespaceRegistry loaded = TESMIR_TRY(load_namespace_registry(db));
    return std::make_shared<const NamespaceBonds>(NamespaceBonds::of(loaded));
  }
  // The keys must stay in the order of bonds_of's parameters, approved and then pending; swapping
  // them would reverse the walk and mislabel decoding errors.
  const auto kept = TESMIR_TRY(db.decoded<&bonds_of>(kApprovedNamespacesKey, kPendingApplicationsKey));
  // Must come before the pointer is handed out, as a kept refusal has no bonds to share.
  if (kept->refusal) return fail(*kept->refusal);
  return kept->bonds;
}

json::Result<RegistryRow> parse_registry_row(std::span<const std::uint8_t> bytes) {
  return json::decode<RegistryRow>(bytes);
}

Result<void> debit_nonzero_without_routing(engine::Staging& staging, records::Account& account, Balance amount,
                                           const DebitRoute& route, std::string_view label) {
  // Returns before the policy is consulted, so a zero amount can never be refused as routed.
  if (amount == 0) return {};
  // Whether the debit was routed is known only after staging has acted on it, so on the refusal
  // below the caller must let the transaction fail and not carry on.
  const bool routed = TESMIR_TRY(staging.debit_with_funding_policy(account, amount, route));
  if (routed) return fail(m4_error(std::string(label) + " cannot be protected-send routed"));
  return {};
}

TesmirError publisher_share_overflow() { return TesmirError::ArithmeticOverflow("v2 fill publisher share"); }

}  // namespace tesmir::state::deeds

#include "state/engine/verbs/namespace_registry.hpp"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "core/error.hpp"
#include "core/reserved_slots.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/engine/refusals.hpp"
#include "state/engine/verb.hpp"
#include "state/engine/verbs/deposit_locks.hpp"
#include "state/records/timelock.hpp"

namespace tesmir::engine {

namespace {

constexpr std::size_t kOwnerKeyBytes = 1312;
constexpr Balance kVelkinsPerQv = 1'000'000;

std::string_view text_of(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

Result<json::Array> parse_list(const std::optional<Bytes>& raw, std::string_view key) {
  if (!raw) return json::Array{};
  auto v = json::parse(text_of(*raw));
  if (!v || !v->is_array()) return fail(namespace_state_error(key, "expected an array of namespace records"));
  return std::move(v->as_array());
}

bool protocol_owned_true(const json::Value& entry) {
  const json::Value* p = entry.find("protocol_owned");
  return p && p->is_bool() && p->as_bool();
}

}  // namespace

TesmirError namespace_state_error(std::string_view name, std::string_view reason) {
  return TesmirError::Storage(ErrorText(fmt::format("namespace state {}: {}", name, reason)));
}

Result<void> validate_child_chain_namespace(std::string_view name) {
  std::string_view rest = name;
  if (!rest.empty() && rest.front() == '@') {
    rest.remove_prefix(1);
    if (rest.empty()) return fail(refuse<Refusal::NamespaceSigilAlone>());
  }
  bool ok = !name.empty() && name.size() <= 32 && !rest.empty() && rest.front() != '-';
  for (char c : rest) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  if (!ok) return fail(refuse<Refusal::NamespaceFormat>());
  return {};
}

Result<AccountId> namespace_entry_owner(const json::Value& entry) {
  const json::Value* pk = entry.find("owner_pubkey");
  std::optional<Bytes> key;
  if (pk && pk->is_string())
    if (auto d = crypto::hex_decode(pk->as_string()); d && d->size() == kOwnerKeyBytes) key = std::move(*d);
  if (!key) return fail(namespace_state_error("owner_pubkey", "expected a complete public key encoded as hex"));
  return AccountId{crypto::blake3(*key)};
}

Result<Bytes32> namespace_entry_bond_id(const json::Value& entry) {
  const json::Value* id = entry.find("bond_lock_id");
  if (!id || !id->is_string()) return fail(namespace_state_error("bond_lock_id", "expected a timelock ID encoded as hex"));
  auto d = crypto::hex_decode(id->as_string());
  if (!d) return fail(namespace_state_error("bond_lock_id", "expected a timelock ID encoded as hex"));
  if (d->size() != 32) return fail(namespace_state_error("bond_lock_id", "expected exactly 32 bytes"));
  Bytes32 out{};
  std::copy(d->begin(), d->end(), out.begin());
  return out;
}

namespace {

Result<NamespaceRegistry> parse_and_validate(const std::optional<Bytes>& approved_raw,
                                             const std::optional<Bytes>& pending_raw) {
  NamespaceRegistry r;
  r.approved = TESMIR_TRY(parse_list(approved_raw, kApprovedNamespaces));
  r.pending = TESMIR_TRY(parse_list(pending_raw, kPendingApplications));
  std::set<std::string> names;
  std::set<Bytes32> bonds;
  const auto check = [&](const json::Array& list, std::string_view key, bool approved) -> Result<void> {
    for (const json::Value& e : list) {
      const json::Value* ns = e.find("namespace");
      if (!ns || !ns->is_string() || ns->as_string().empty())
        return fail(namespace_state_error(key, "record has no namespace"));
      if (!validate_child_chain_namespace(ns->as_string()))
        return fail(namespace_state_error(key, "record has an invalid namespace"));
      if (!names.insert(ns->as_string()).second)
        return fail(namespace_state_error(key, "duplicate namespace across the approved and pending lists"));
      const json::Value* po = e.find("protocol_owned");
      if (approved) {
        if (!po || !po->is_bool()) return fail(namespace_state_error(key, "approved record must declare protocol_owned"));
        if (po->as_bool()) continue;
      } else if (po && !(po->is_bool() && !po->as_bool())) {
        return fail(namespace_state_error(key, "a pending tenant cannot be protocol-owned"));
      }
      TESMIR_TRY(namespace_entry_owner(e));
      const Bytes32 bond = TESMIR_TRY(namespace_entry_bond_id(e));
      if (!bonds.insert(bond).second)
        return fail(namespace_state_error(key, "a bond is referenced by multiple namespace records"));
    }
    return {};
  };
  TESMIR_TRY(check(r.approved, kApprovedNamespaces, true));
  TESMIR_TRY(check(r.pending, kPendingApplications, false));
  return r;
}

}  // namespace

Result<NamespaceRegistry> load_namespace_registry(const state::StateDb& db) {
  // The sweep loads the registry before every transaction; the validated pair is kept for as
  // long as both stored values stay the same bytes.
  struct Cache {
    std::mutex mu;
    bool have = false;
    std::optional<Bytes> approved_raw, pending_raw;
    NamespaceRegistry registry;
  };
  static Cache cache;
  auto approved_raw = TESMIR_TRY(db.get_meta(kApprovedNamespaces));
  auto pending_raw = TESMIR_TRY(db.get_meta(kPendingApplications));
  std::lock_guard lock(cache.mu);
  if (cache.have && cache.approved_raw == approved_raw && cache.pending_raw == pending_raw) return cache.registry;
  NamespaceRegistry r = TESMIR_TRY(parse_and_validate(approved_raw, pending_raw));
  cache.registry = r;
  cache.approved_raw = std::move(approved_raw);
  cache.pending_raw = std::move(pending_raw);
  cache.have = true;
  return r;
}

Result<bool> child_chains_enabled_strict(const state::StateDb& db) {
  auto raw = TESMIR_TRY(db.get_meta("child_chains_enabled"));
  if (!raw) return false;
  auto v = json::parse(text_of(*raw));
  if (v && v->is_bool()) return v->as_bool();
  if (v && v->is_u64() && v->as_u64() <= 1) return v->as_u64() == 1;
  return fail(namespace_state_error("child_chains_enabled", "expected a boolean or zero/one"));
}

bool child_chains_enabled_lenient(const state::StateDb& db) {
  auto raw = db.get_meta("child_chains_enabled");
  if (!raw || !*raw) return false;
  auto v = json::parse(text_of(**raw));
  if (!v) return false;
  if (v->is_bool()) return v->as_bool();
  return v->is_u64() && v->as_u64() != 0;
}

Result<Balance> required_child_chain_bond(const state::StateDb& db) {
  constexpr std::string_view key = "child_chain_bond_qv";
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) {
    const bool genesis = TESMIR_TRY(db.get_meta("genesis_timestamp")).has_value() ||
                         TESMIR_TRY(db.get_meta("genesis_params_root")).has_value();
    if (genesis) return fail(namespace_state_error(key, "missing after genesis initialization"));
    return Balance{1'000'000} * kVelkinsPerQv;
  }
  auto v = state::decode_json_u64(*raw);
  if (!v) return fail(namespace_state_error(key, "expected an unsigned integer"));
  const auto bounds = governance_params::governance_param_bounds(key);
  if (!bounds) return fail(namespace_state_error(key, "no declared governance bounds"));
  if (*v < bounds->min || *v > bounds->max) return fail(namespace_state_error(key, "outside declared governance bounds"));
  return Balance{*v} * kVelkinsPerQv;
}

bool bond_held_by(const records::TimeLockContract& l, const AccountId& owner) {
  const AccountId claimant{crypto::blake3(std::span<const std::uint8_t>(l.recipient_key))};
  return l.sender == owner && l.recipient_account_id == owner && claimant == owner &&
         (!l.current_beneficiary || *l.current_beneficiary == owner);
}

Result<void> check_namespace_bond_ownership(const records::TimeLockContract& l, const AccountId& owner) {
  namespace st = records::timelock_status;
  if (l.amount == 0) return fail(namespace_state_error("bond_lock_id", "live namespace bond has zero principal"));
  if (!bond_held_by(l, owner)) return fail(refuse<Refusal::NamespaceBondNotOwned>());
  if (!std::holds_alternative<st::Pending>(l.status) && !std::holds_alternative<st::ForSale>(l.status))
    return fail(refuse<Refusal::NamespaceBondNotLive>());
  if (!is_plain_self_lock(l)) return fail(refuse<Refusal::NamespaceBondHasTerms>());
  return {};
}

Result<bool> deposit_lock_backs_namespace(const state::StateDb& db, const Bytes32& lock_id) {
  const NamespaceRegistry r = TESMIR_TRY(load_namespace_registry(db));
  for (const json::Array* list : {&r.approved, &r.pending})
    for (const json::Value& e : *list) {
      if (protocol_owned_true(e)) continue;
      if (TESMIR_TRY(namespace_entry_bond_id(e)) == lock_id) return true;
    }
  return false;
}

Result<void> write_namespace_list(Staging& staging, std::string_view key, const json::Array& list) {
  return staging.put_meta(key, json::to_string(json::Value(list), json::Order::Sorted));
}

std::shared_ptr<const json::Array> approved_namespaces_for_records(const state::StateDb& db) {
  static std::mutex mu;
  static Bytes cached_raw;
  static std::shared_ptr<const json::Array> cached = std::make_shared<const json::Array>();
  static bool have = false;
  auto raw = db.get_meta(kApprovedNamespaces);
  if (!raw || !*raw) return std::make_shared<const json::Array>();
  std::lock_guard lock(mu);
  if (have && cached_raw == **raw) return cached;
  auto v = json::parse(text_of(**raw));
  cached = std::make_shared<const json::Array>(v && v->is_array() ? std::move(v->as_array()) : json::Array{});
  cached_raw = std::move(**raw);
  have = true;
  return cached;
}

}  // namespace tesmir::engine

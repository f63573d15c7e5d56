/*
 * Parses the stored lists of approved and pending namespaces, checks them against each other, and
 * answers questions about names, bonds and the child-chain switch. decode_list never refuses;
 * validate then applies the rules to both lists together, and load_namespace_registry returns
 * either the whole registry or the first fault. The record path skips that validation and takes
 * the first approved entry of a name. RegistryRead chooses between results derived by the store
 * and a fresh decode with plain walks. Entry pointers lead into shared lists, so the holder must
 * keep the list alive while using them.
 */
#include "state/families/child_chains/namespace_registry.hpp"

#include <fmt/core.h>

#include <set>

#include "core/error.hpp"
#include "core/reserved_slots.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/db_derived.hpp"
#include "state/engine/verb.hpp"
#include "state/families/child_chains/child_chain_helpers.hpp"
#include "state/families/child_chains/texts.hpp"
#include "state/families/timelocks/timelocks.hpp"
#include "state/records/timelocks/timelock.hpp"

namespace tesmir::engine {

namespace {

// The bond is governed in whole QV but returned in velkins, so both results of
// required_child_chain_bond are multiplied by this.
constexpr Balance kVelkinsPerQv = 1'000'000;

// A view, not a copy: it is valid only while the bytes it was made from exist.
std::string_view text_chars(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The list stored under `key`, parsed; nothing is refused here, so that the record path and
// the loader read one decoding of the same bytes.
NamespaceList decode_list(const std::optional<Bytes>& raw) {
  // The two flags tell three cases apart. A missing key leaves both false and counts as an empty
  // list; bytes that are not a JSON array set only `present`, which validate refuses; an array
  // sets both.
  NamespaceList out;
  if (!raw) return out;
  out.present = true;
  auto v = json::parse(text_chars(*raw));
  if (!v || !v->is_array()) return out;
  out.is_array = true;
  out.items = std::move(v->as_array());
  // try_emplace keeps the earliest position of a repeated name: for a, b, a the name a maps to 0,
  // the same entry a walk from the front finds. Positions are stored instead of pointers, so the
  // index stays right when the list is moved. Entries without a string name remain in `items` but
  // are not indexed.
  for (std::size_t i = 0; i < out.items.size(); ++i)
    if (const json::Value* n = out.items[i].find("namespace"); n && n->is_string())
      out.first_by_name.try_emplace(n->as_string(), i);
  return out;
}

constexpr std::string_view kRegistryKeys[] = {kApprovedNamespaces, kPendingApplications};

// One list, as the store derives it from its bytes or read and decoded now (a read error is
// returned and nothing is kept).
Result<std::shared_ptr<const NamespaceList>> read_list(const state::StateDb& db, std::string_view key,
                                                       RegistryRead read) {
  if (read == RegistryRead::Derived) return db.decoded<&decode_list>(key);
  auto list = TESMIR_TRY(db.decoded_afresh<&decode_list>(key));
  return std::make_shared<const NamespaceList>(std::move(list));
}

// A missing or non-boolean flag counts as not protocol-owned.
bool protocol_owned_true(const json::Value& entry) {
  const json::Value* p = entry.find("protocol_owned");
  return p && p->is_bool() && p->as_bool();
}

}  // namespace

TesmirError namespace_state_error(std::string_view name, std::string_view reason) {
  return TesmirError::Storage(ErrorText(fmt::format("namespace state {}: {}", name, reason)));
}

// Accepts an optional leading `@`, then lowercase letters, digits and hyphens, not starting with a
// hyphen. The 32-byte limit includes the sigil, so `@` leaves room for 31 more. `a-` passes, `-a`
// and `@-a` do not, and `@` alone has its own refusal.
Result<void> validate_child_chain_namespace(std::string_view name) {
  std::string_view rest = name;
  if (!rest.empty() && rest.front() == '@') {
    rest.remove_prefix(1);
    if (rest.empty()) return fail(refuse<ChildChainsText::NamespaceSigilAlone>());
  }
  bool ok = !name.empty() && name.size() <= 32 && !rest.empty() && rest.front() != '-';
  for (char c : rest) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  if (!ok) return fail(refuse<ChildChainsText::NamespaceFormat>());
  return {};
}

// The owner's account id is the BLAKE3 hash of the decoded key, not of its hex text. bond_held_by
// derives its claimant in the same way, so the two can be compared.
Result<AccountId> namespace_entry_owner(const json::Value& entry) {
  const json::Value* pk = entry.find("owner_pubkey");
  std::optional<Bytes> key;
  if (pk && pk->is_string())
    if (auto d = crypto::hex_decode(pk->as_string()); d && d->size() == child_chains_detail::kOwnerKeyBytes)
      key = std::move(*d);
  if (!key) return fail(namespace_state_error("owner_pubkey", "expected a complete public key encoded as hex"));
  return AccountId{crypto::blake3(*key)};
}

// Expects 64 hex digits. The length is checked before the copy because `out` has room for exactly
// 32 bytes; valid hex of another length gets its own message.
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

// Stops at the first fault, going through the approved list and then the pending one, each in
// stored order. Since a single bad entry refuses the whole registry, callers never see a partly
// valid one.
Result<NamespaceRegistry> validate(std::shared_ptr<const NamespaceList> approved,
                                   std::shared_ptr<const NamespaceList> pending) {
  if (approved->present && !approved->is_array)
    return fail(namespace_state_error(kApprovedNamespaces, "expected an array of namespace records"));
  if (pending->present && !pending->is_array)
    return fail(namespace_state_error(kPendingApplications, "expected an array of namespace records"));
  NamespaceRegistry r;
  r.approved_list = std::move(approved);
  r.pending_list = std::move(pending);
  // One set serves both passes, so a name that is approved and also pending is caught as a
  // duplicate, just like a repeat within one list.
  std::set<std::string> names;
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
        // Protocol-owned entries carry no tenant bond, so the owner and bond checks are skipped.
        // Their names are already in the set and still block a tenant from using the same one.
        if (po->as_bool()) continue;
      } else if (po && !(po->is_bool() && !po->as_bool())) {
        // A pending entry may leave the flag out or state false; true or a non-boolean value is
        // refused.
        return fail(namespace_state_error(key, "a pending tenant cannot be protocol-owned"));
      }
      // Called only for its refusal; the owner id itself is dropped.
      TESMIR_TRY(namespace_entry_owner(e));
      const Bytes32 bond = TESMIR_TRY(namespace_entry_bond_id(e));
      // The bond set also spans both lists, so one lock cannot back an approved tenant and a
      // pending application at once.
      if (!r.tenant_bonds.insert(bond).second)
        return fail(namespace_state_error(key, "a bond is referenced by multiple namespace records"));
    }
    return {};
  };
  TESMIR_TRY(check(r.approved(), kApprovedNamespaces, true));
  TESMIR_TRY(check(r.pending(), kPendingApplications, false));
  return r;
}

// The loader's answer for one pair of stored values: the validated registry or its refusal.
// It follows from the two values alone (their parse, the name rule, the hex of owners and
// bonds).
struct DerivedRegistry {
  // Exactly one of the two members is set: `registry` when validation passed, `refusal` when it
  // did not.
  std::shared_ptr<const NamespaceRegistry> registry;
  std::optional<TesmirError> refusal;
};

// Turns a refusal into an ordinary value, so that an invalid pair of lists has a derived answer
// just as a valid one does.
DerivedRegistry registry_of(const std::shared_ptr<const NamespaceList>& approved,
                         const std::shared_ptr<const NamespaceList>& pending) {
  DerivedRegistry out;
  if (auto r = validate(approved, pending))
    out.registry = std::make_shared<const NamespaceRegistry>(std::move(*r));
  else
    out.refusal = std::move(r.error());
  return out;
}

}  // namespace

// Null when the name is absent. Otherwise the pointer is into `items` and lasts no longer than
// this list.
const json::Value* NamespaceList::first_named(std::string_view name) const {
  auto it = first_by_name.find(std::string(name));
  return it == first_by_name.end() ? nullptr : &items[it->second];
}

Result<std::shared_ptr<const NamespaceRegistry>> load_namespace_registry(const state::StateDb& db, RegistryRead read) {
  // A transaction that finds neither value written since compares two write counts and parses
  // nothing. Read errors are never kept; they are met again next time.
  const auto answer = [](const DerivedRegistry& k) -> Result<std::shared_ptr<const NamespaceRegistry>> {
    if (k.refusal) return fail(*k.refusal);
    return k.registry;
  };
  if (read == RegistryRead::Derived) {
    // The key order must match the parameters of registry_of, approved first and pending second.
    // The other path below calls the same function, so equal bytes give equal answers.
    const auto kept = TESMIR_TRY(db.decoded_over<&registry_of, &decode_list>(kRegistryKeys[0], kRegistryKeys[1]));
    return answer(*kept);
  }
  const auto approved = TESMIR_TRY(read_list(db, kApprovedNamespaces, read));
  const auto pending = TESMIR_TRY(read_list(db, kPendingApplications, read));
  return answer(registry_of(approved, pending));
}

// Absent means disabled. Only true, false, 0 and 1 are accepted; a stored 2 is an error here,
// while the lenient reading takes it as enabled.
Result<bool> child_chains_enabled_strict(const state::StateDb& db) {
  auto raw = TESMIR_TRY(db.get_meta("child_chains_enabled"));
  if (!raw) return false;
  auto v = json::parse(text_chars(*raw));
  if (v && v->is_bool()) return v->as_bool();
  if (v && v->is_u64() && v->as_u64() <= 1) return v->as_u64() == 1;
  return fail(namespace_state_error("child_chains_enabled", "expected a boolean or zero/one"));
}

// Only a failed read is an error. Unparsable bytes, strings and other kinds of value mean
// disabled, and any nonzero unsigned integer means enabled.
Result<bool> child_chains_enabled_lenient(const state::StateDb& db) {
  auto raw = TESMIR_TRY(db.get_meta("child_chains_enabled"));
  if (!raw) return false;
  auto v = json::parse(text_chars(*raw));
  if (!v) return false;
  if (v->is_bool()) return v->as_bool();
  return v->is_u64() && v->as_u64() != 0;
}

// The default of 1,000,000 QV, or 1,000,000,000,000 velkins, is given only while neither genesis
// marker is stored. Once either exists, a missing parameter is an error, as is a value outside its
// inclusive governance bounds.
Result<Balance> required_child_chain_bond(const state::StateDb& db) {
  constexpr std::string_view key = "child_chain_bond_qv";
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) {
    bool genesis = TESMIR_TRY(db.get_meta("genesis_timestamp")).has_value();
    if (!genesis) genesis = TESMIR_TRY(db.get_meta("genesis_params_root")).has_value();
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

// The owner must be the lock's sender, its recipient account and the holder of its recipient key.
// If a current beneficiary is recorded, that must be the owner too: a lock the owner created but
// that now pays someone else returns false.
bool bond_held_by(const records::TimeLockContract& l, const AccountId& owner) {
  const AccountId claimant{crypto::blake3(std::span<const std::uint8_t>(l.recipient_key))};
  return l.sender == owner && l.recipient_account_id == owner && claimant == owner &&
         (!l.current_beneficiary || *l.current_beneficiary == owner);
}

// A lock offered for sale still counts as live, provided bond_held_by finds it with the owner.
// Zero principal is tested first and reported as a state error, unlike the refusals after it.
Result<void> check_namespace_bond_ownership(const records::TimeLockContract& l, const AccountId& owner) {
  namespace st = records::timelock_status;
  if (l.amount == 0) return fail(namespace_state_error("bond_lock_id", "live namespace bond has zero principal"));
  if (!bond_held_by(l, owner)) return fail(refuse<ChildChainsText::NamespaceBondNotOwned>());
  if (!std::holds_alternative<st::Pending>(l.status) && !std::holds_alternative<st::ForSale>(l.status))
    return fail(refuse<ChildChainsText::NamespaceBondNotLive>());
  if (!is_plain_self_lock(l)) return fail(refuse<ChildChainsText::NamespaceBondHasTerms>());
  return {};
}

// Bonds of pending applications count as well as those of approved tenants. If the registry does
// not validate, the caller gets that error and not `false`, so a lock is not reported as free on
// the strength of unreadable lists.
Result<bool> deposit_lock_backs_namespace(const state::StateDb& db, const Bytes32& lock_id, RegistryRead read) {
  const auto r = TESMIR_TRY(load_namespace_registry(db, read));
  if (read == RegistryRead::Derived) {
    // A registry that loads holds a readable bond on every tenant entry, all of them in
    // tenant_bonds, so the walk below can only answer whether the lock is among them.
    return r->tenant_bonds.contains(lock_id);
  }
  for (const json::Array* list : {&r->approved(), &r->pending()})
    for (const json::Value& e : *list) {
      // validate does not check bond ids on protocol-owned entries, so reading one here could fail
      // the whole lookup.
      if (protocol_owned_true(e)) continue;
      const auto bond_id = TESMIR_TRY(namespace_entry_bond_id(e));
      if (bond_id == lock_id) return true;
    }
  return false;
}

// Replaces the whole value under `key`. Sorted member order keeps the bytes independent of how
// each entry was built. The registry rules are not checked here, so a caller that passes a
// duplicate name or bond makes the next load refuse.
Result<void> write_namespace_list(Staging& staging, std::string_view key, const json::Array& list) {
  return staging.put_meta_now(key, json::to_string(json::Value(list), json::Order::Sorted));
}

// The lists are not validated here, so a fault in one entry does not stop records to another
// namespace. A missing list, a value that is not an array and an unknown name all give a null
// `entry` and no error. `out.list` travels with the result because `entry` points into it.
Result<RecordNamespace> approved_namespace_for_records(const state::StateDb& db, std::string_view name,
                                                       RegistryRead read) {
  RecordNamespace out;
  out.list = TESMIR_TRY(read_list(db, kApprovedNamespaces, read));
  if (read == RegistryRead::Derived) {
    out.entry = out.list->first_named(name);
    return out;
  }
  // Stops at the first match, the same entry first_named returns when a name is repeated.
  for (const json::Value& e : out.list->items) {
    const json::Value* n = e.find("namespace");
    if (n && n->is_string() && n->as_string() == name) {
      out.entry = &e;
      break;
    }
  }
  return out;
}

}  // namespace tesmir::engine

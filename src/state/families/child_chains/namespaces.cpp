// Taking and giving up a tenant namespace, and the sweep that approves applications. An
// application names a bond (the applicant's own plain lock of exactly the required amount)
// and the terms the applicant signed; the bond stays the applicant's lock throughout and the
// registry holds only its id. A bond backs at most one registration, and within one
// transaction a lock serves as a bond, or is released from one, at most once.
#include <fmt/core.h>

#include <algorithm>

#include "core/action.hpp"
#include "core/actions/child_chains.hpp"
#include "core/int128.hpp"
#include "core/json/json.hpp"
#include "core/transaction.hpp"
#include "core/wire.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "state/db.hpp"
#include "state/engine/figures.hpp"
#include "state/engine/log.hpp"
#include "state/engine/pending_records.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/child_chains/family.hpp"
#include "state/families/child_chains/texts.hpp"
#include "state/engine/services.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/engine/verb.hpp"
#include "state/families/child_chains/namespace_registry.hpp"
#include "state/families/child_chains/namespaces.hpp"
#include "state/families/timelocks/timelocks.hpp"
#include "state/records/account.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/signals/records.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine {

namespace {

namespace st = records::timelock_status;
// Exact byte lengths for the applicant's key and signature; apply_register refuses any other size
// before it calls the verifier.
constexpr std::size_t kApplicantKeyBytes = 1312;
constexpr std::size_t kApplicantSignatureBytes = 2420;
// Promotions per sweep, not applications looked at: expunged and kept ones don't count towards it,
// so a single sweep can examine more than 16 entries.
constexpr std::size_t kPromotionCap = 16;

Bytes bytes_of_text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A lock this transaction already committed, or created by one of its earlier actions (staged
// while the store holds no row of it). A lock an earlier action changed without committing it
// stays available, and is read as that action left it.
Result<bool> unavailable(const VerbCtx& c, const Bytes32& id) {
  // A lock that is not staged counts as available here even when no such lock exists; the callers
  // read it next and report the missing lock themselves.
  if (c.staging.used<SettledLocks>(id)) return true;
  if (!c.view.staged<records::TimeLockContract>(id)) return false;
  // Staged with a stored row means an earlier action merely changed the lock, so it stays usable.
  // Staged without one means this transaction created it, so it is unavailable until a later
  // transaction.
  return !TESMIR_TRY(c.view.stored<records::TimeLockContract>(id)).has_value();
}

// Null when the member is absent or not a string. The pointer borrows from `e` and lasts only as
// long as that value does.
const std::string* entry_name(const json::Value& e) {
  const json::Value* n = e.find("namespace");
  return n && n->is_string() ? &n->as_string() : nullptr;
}

// Without figures the kept decoding is used; the literal read has to be switched on explicitly.
RegistryRead registry_read(const EngineFigures* figures) {
  return figures && figures->literal_namespace_registry ? RegistryRead::Literal : RegistryRead::Derived;
}

// A signed term goes into the registry as structured JSON: it is encoded to text and parsed back,
// so it nests as a value instead of a quoted string. An absent term becomes null, which keeps the
// member present in the entry.
json::Value term_json(const auto& term) {
  if (!term) return json::Value(nullptr);
  auto v = json::parse(json::encode(*term));
  return v ? std::move(*v) : json::Value(nullptr);
}

// Nothing is staged until every check has passed, so a refusal leaves the registry and the bond as
// they were. The verb never changes the lock: it stores the lock's id in a pending entry and marks
// the lock as used in this transaction. Approval comes later, from sweep_namespace_promotions.
VerbResult apply_register(const VerbCtx& c, const ChildChainRegister& a) {
  // The strict reading turns a malformed gate into a fault instead of treating it as switched off.
  if (!TESMIR_TRY(c.view.read<&child_chains_enabled_strict>()))
    return fail(TesmirError::FeatureNotActive(refusal_message<ChildChainsText::ChildChainRegistrationsDisabled>()));
  // Only the single byte '1' counts as disabled; an absent marker or any other value lets the
  // registration continue. While it is set, a new tenant would have no working
  // ChildChainDeregister to get the bond back with.
  if (auto marker = TESMIR_TRY(c.view.meta("verb_disabled:ChildChainDeregister")); marker && *marker == Bytes{'1'})
    return fail(TesmirError::FeatureNotActive(refusal_message<ChildChainsText::RegistrationWhileDeregistrationDisabled>()));
  TESMIR_TRY(validate_child_chain_namespace(a.namespace_));
  // The pair is shared and read-only. Holding `reg` keeps its lists alive for the lookups here and
  // for the copy made further down.
  const auto reg = TESMIR_TRY(c.view.read<&load_namespace_registry>(registry_read(c.figures)));
  if (reg->approved_list->first_named(a.namespace_)) return fail(refuse<ChildChainsText::NamespaceAlreadyRegistered>());
  if (reg->pending_list->first_named(a.namespace_)) return fail(refuse<ChildChainsText::NamespaceAlreadyPending>());

  const Bytes32& bond_id = a.bond_lock_id;
  // Checked before the lock is read, so a lock already settled or created in this transaction is
  // refused as claimed whatever its contents.
  if (TESMIR_TRY(unavailable(c, bond_id))) return fail(TesmirError::TimeLockAlreadyClaimed());
  auto lock = TESMIR_TRY(c.view.get<records::TimeLockContract>(bond_id));
  if (!lock) return fail(refuse<ChildChainsText::BondLockNotFound>());
  // The mere presence of the marker refuses the lock, whatever its value: a lock already used as a
  // signal deposit can't also be a bond.
  if (TESMIR_TRY(c.view.meta(state::signals::signal_deposit_used_key(bond_id))))
    return fail(refuse<ChildChainsText::BondLockIsSignalDeposit>());
  const Balance required = TESMIR_TRY(c.view.read<&required_child_chain_bond>());
  // Equality, not a minimum: with 500 required, locks of 499 and 501 are both refused.
  // apply_deregister later credits the lock's whole amount.
  if (lock->amount != required) return fail(refuse<ChildChainsText::BondAmountMismatch>());
  // The applicant's account is derived from the submitted key, so the ownership check below ties
  // the bond to the same key that must sign the application.
  const AccountId applicant{crypto::blake3(std::span<const std::uint8_t>(a.owner_pubkey))};
  TESMIR_TRY(check_namespace_bond_ownership(*lock, applicant));
  // The row must carry the id it was looked up by; otherwise the registry would name one lock
  // while the checks had examined another.
  if (lock->id.bytes != bond_id)
    return fail(namespace_state_error("bond_lock_id", "timelock record does not match its lookup ID"));
  // Every tenant entry of a registry that loads names a readable bond, and tenant_bonds holds
  // them all.
  if (reg->tenant_bonds.contains(bond_id)) return fail(refuse<ChildChainsText::BondAlreadyCommitted>());

  if (a.owner_pubkey.size() != kApplicantKeyBytes)
    return fail(refuse<ChildChainsText::ApplicantKeyLength>("applicant", std::to_string(kApplicantKeyBytes)));
  // The digest covers the terms as submitted, so changing the name, bond or any limit after
  // signing makes verification fail.
  const Bytes32 digest = TESMIR_TRY(c.view.read<&namespace_application_digest>(a));
  // The length test comes first and short-circuits, so the verifier is only handed a signature of
  // the full size.
  if (a.applicant_signature.size() != kApplicantSignatureBytes ||
      !crypto::mldsa44::verify(a.owner_pubkey, digest, a.applicant_signature))
    return fail(refuse<ChildChainsText::InvalidPartySignature>("applicant"));

  // The entry the sweep reads later. namespace_entry_owner and namespace_entry_bond_id work from
  // the hexadecimal key and bond id stored here, and approved_entry copies most members by these
  // names, so renaming one here means changing its readers too.
  json::Object app;
  app.set("namespace", a.namespace_);
  app.set("display_name", a.display_name);
  app.set("description", a.description);
  app.set("owner_pubkey", crypto::hex_encode(a.owner_pubkey));
  app.set("bond_lock_id", crypto::hex_encode(bond_id));
  app.set("applied_at", json::Value(std::int64_t{c.site.chain_time}));
  app.set("status", "pending");
  // Optional terms that were left out are stored as null, not omitted.
  app.set("max_record_bytes", a.max_record_bytes ? json::Value(*a.max_record_bytes) : json::Value(nullptr));
  app.set("reserved_message_count",
          a.reserved_message_count ? json::Value(*a.reserved_message_count) : json::Value(nullptr));
  app.set("retention", term_json(a.retention));
  app.set("writer_policy", term_json(a.writer_policy));
  app.set("edit_rights_waived", a.edit_rights_waived ? json::Value(*a.edit_rights_waived) : json::Value(nullptr));
  // The loaded list is shared and must not be changed, so the new application is appended to a
  // copy. Going last also gives it the last turn in the sweep, which works in array order.
  json::Array pending = reg->pending();
  pending.push_back(json::Value(std::move(app)));
  TESMIR_TRY(write_namespace_list(c.staging, kPendingApplications, pending));
  // Marks the bond as used, so a later action of this transaction that names it is turned away by
  // unavailable().
  c.staging.first_use<SettledLocks>(bond_id);
  logger::info("{}ChildChainRegister application submitted namespace={} display_name={}", kLogTarget, a.namespace_,
               a.display_name);
  return {};
}

// Checks run first and changes last: once the entry is removed on the refund path, no remaining
// step returns an error, so a refusal can't leave the name gone with the bond unreturned.
VerbResult apply_deregister(const VerbCtx& c, const ChildChainDeregister& a) {
  TESMIR_TRY(c.staging.require_bracket());
  const auto reg = TESMIR_TRY(c.view.read<&load_namespace_registry>(registry_read(c.figures)));
  // `list`, `key` and `found` are set together. remove_entry writes the shortened `list` under
  // `key`, so a mismatched pair would overwrite one array with the other's contents.
  const NamespaceList* list = nullptr;
  std::string_view key;
  const json::Value* found = nullptr;
  for (auto [l, k] : {std::pair{reg->approved_list.get(), kApprovedNamespaces},
                      std::pair{reg->pending_list.get(), kPendingApplications}})
    if ((found = l->first_named(a.namespace_))) {
      list = l;
      key = k;
      break;
    }
  if (!list) return fail(refuse<ChildChainsText::NamespaceNotRegistered>());
  const json::Value& entry = *found;
  // `found` points into the list's own array, so the subtraction gives its index: the third
  // element gives 2. remove_entry skips that position only.
  const std::size_t at = static_cast<std::size_t>(found - list->items.data());
  if (list == reg->approved_list.get())
    if (const json::Value* po = entry.find("protocol_owned"); po && po->is_bool() && po->as_bool())
      return fail(refuse<ChildChainsText::ProtocolNamespaceFixed>());
  // Ownership comes from the key stored in the entry, so only the account that key hashes to may
  // give up the name, whether it is approved or still pending.
  const AccountId owner = TESMIR_TRY(namespace_entry_owner(entry));
  if (owner != c.sender.account_id) return fail(TesmirError::AuthPolicyViolation());
  const Bytes32 bond_id = TESMIR_TRY(namespace_entry_bond_id(entry));
  // Also stops a namespace registered earlier in this transaction from being given up in it, since
  // registration marked the bond as used.
  if (TESMIR_TRY(unavailable(c, bond_id))) return fail(TesmirError::TimeLockAlreadyClaimed());
  // The copy this verb stages replaces any an earlier action staged: it is read from there.
  auto lock = TESMIR_TRY(c.view.get<records::TimeLockContract>(bond_id));
  // The entry stays when its bond can't be found, because removing it would drop the only record
  // here of which lock backed the name.
  if (!lock) return fail(namespace_state_error("bond_lock_id", "referenced bond is missing; registration retained"));
  if (lock->id.bytes != bond_id)
    return fail(namespace_state_error("bond_lock_id", "timelock record does not match its lookup ID"));

  const auto remove_entry = [&]() -> VerbResult {
    json::Array rest;
    // The list holds at least the entry found above, so subtracting one can't wrap below zero.
    rest.reserve(list->items.size() - 1);
    for (std::size_t i = 0; i < list->items.size(); ++i)
      if (i != at) rest.push_back(list->items[i]);
    return write_namespace_list(c.staging, key, rest);
  };
  // A spent bond has nothing left to return: the entry goes and nothing is credited.
  if (records::is_terminal(lock->status)) {
    TESMIR_TRY(remove_entry());
    // Marked even though nothing is credited, so no later action of this transaction can use the
    // same lock as a bond.
    c.staging.first_use<SettledLocks>(bond_id);
    return {};
  }
  TESMIR_TRY(check_namespace_bond_ownership(*lock, owner));
  // A lock that may not be released yet ends the verb here with that error, and the namespace
  // stays registered.
  const LockReleaseState release = TESMIR_TRY(lock_release_state(*lock, c.site.chain_now));
  if (is_unreleasable(c.sender)) return fail(refuse<ChildChainsText::NamespaceRefundUnreleasable>(c.sender.account_id.to_b58()));
  // The new balance is computed before anything is staged, so a credit that fails leaves the
  // entry, the lock and the sender untouched. It is assigned only after the entry has been
  // removed.
  const Balance refunded = TESMIR_TRY(credited(c.sender.balance, lock->amount, "namespace bond refund"));
  TESMIR_TRY(remove_entry());
  records::TimeLockContract released = std::move(*lock);
  // The final status records how the lock ended: a lock still cancellable is reverted, any other
  // releasable one is claimed. Both carry the chain time, and the sender is credited the same
  // amount either way.
  if (release == LockReleaseState::Cancellable) released.status = st::Reverted{c.site.chain_time};
  else released.status = st::Claimed{c.site.chain_time};
  c.sender.balance = refunded;
  c.staging.first_use<SettledLocks>(bond_id);
  c.staging.stage_at_end(std::move(released));
  return {};
}

// ---------------------------------------------------------------- the promotion sweep

json::Value copied_or(const json::Value& app, std::string_view member, json::Value absent) {
  // Only a missing member takes the fallback; one that is present with a null value is copied as
  // null.
  const json::Value* v = app.find(member);
  return v ? *v : std::move(absent);
}

json::Value approved_entry(const json::Value& app, const std::string& name, Balance required, Timestamp now) {
  json::Object e;
  e.set("namespace", name);
  for (std::string_view m : {"display_name", "description", "owner_pubkey", "bond_lock_id"})
    e.set(std::string(m), copied_or(app, m, json::Value("")));
  // Integer division drops the remainder: a requirement of 2,500,000 is recorded as 2. The sweep
  // passes the current requirement, which the lock's amount has just been found to equal.
  e.set("bond_paid_qv", json::Value(static_cast<std::uint64_t>(required / 1'000'000)));
  e.set("protocol_owned", false);
  e.set("status", "active");
  e.set("approved_at", json::Value(std::int64_t{now}));
  e.set("applied_at", copied_or(app, "applied_at", json::Value(std::uint64_t{0})));
  e.set("max_records_per_day", json::Value(kDefaultMaxRecordsPerDay));
  for (std::string_view m : {"max_record_bytes", "reserved_message_count", "retention", "writer_policy",
                             "edit_rights_waived"})
    e.set(std::string(m), copied_or(app, m, json::Value(nullptr)));
  return json::Value(std::move(e));
}

VerbResult sweep_child_chains_row(const SweepArgs& a) {
  // Kept in a local because registry_read takes a pointer to it.
  const EngineFigures figures = a.sweep.figures();
  auto n = sweep_namespace_promotions(a.sweep, a.chain_now, registry_read(&figures));
  if (!n) return fail(std::move(n.error()));
  return {};
}

// The promotion sweep stays out of a transaction that deregisters a child chain.
Result<bool> no_deregister_in_transaction(const SweepArgs& a) {
  // True for a transaction with no actions; a single ChildChainDeregister anywhere in the list
  // makes it false.
  return std::none_of(a.tx.actions.begin(), a.tx.actions.end(),
                      [](const Action& act) { return act.holds<ChildChainDeregister>(); });
}

}  // namespace

Result<Bytes32> namespace_application_digest(const state::StateDb& db, const ChildChainRegister& a) {
  // A root that cannot be read is the store's fault, never the zeros of a chain without one:
  // those would turn a valid application into an invalid signature.
  Bytes32 root{};
  if (auto raw = TESMIR_TRY(db.get_meta("genesis_params_root")); raw && raw->size() == 32)
    std::copy(raw->begin(), raw->end(), root.begin());
  // The order is part of the signed message: signer and node must build the same ten values in the
  // same sequence, so adding, dropping or moving one invalidates signatures made over the old
  // layout.
  std::vector<Bytes> values;
  values.push_back(bytes_of_text(a.namespace_));
  values.push_back(bytes_of_text(a.display_name));
  values.push_back(bytes_of_text(a.description));
  values.push_back(a.owner_pubkey);
  values.emplace_back(a.bond_lock_id.begin(), a.bond_lock_id.end());
  // An absent option is still encoded and pushed, so each value keeps its position.
  values.push_back(wire::encode(a.max_record_bytes));
  values.push_back(wire::encode(a.reserved_message_count));
  values.push_back(wire::encode(a.retention));
  values.push_back(wire::encode(a.writer_policy));
  values.push_back(wire::encode(a.edit_rights_waived));
  return typed_message_digest(root, "child_chain_register", values);
}

// Sorts each pending application into one of three outcomes, promoted, expunged or kept, then
// rewrites both arrays once at the end. An error on any entry examined returns before the first
// write, so no partial result is stored.
Result<PromotionSweep> sweep_namespace_promotions(const SweepHandle& s, Timestamp now, RegistryRead read) {
  const state::StateDb& db = s.view();
  PromotionSweep out;
  const auto reg = TESMIR_TRY(load_namespace_registry(db, read));
  // Comes before the gate is read, so with nothing pending a malformed gate causes no fault here.
  if (reg->pending().empty()) return out;
  if (!TESMIR_TRY(child_chains_enabled_strict(db))) return out;
  TESMIR_TRY(s.require_bracket());
  const Balance required = TESMIR_TRY(required_child_chain_bond(db));
  // The loaded lists are the store's kept decoding: what changes is built beside them.
  json::Array promoted;
  // Pointers into the pending array that `reg` owns; they are valid only while `reg` is held and
  // are copied out when the new array is built.
  std::vector<const json::Value*> still;
  for (const json::Value& app : reg->pending()) {
    // Once 16 are promoted the rest are kept unexamined. With 20 applications, the first 3
    // expunged and the others good, entries 4 to 19 are promoted and the 20th waits for another
    // sweep.
    if (out.promoted == kPromotionCap) {
      still.push_back(&app);
      continue;
    }
    const std::string* name = entry_name(app);
    if (!name) return fail(TesmirError::Storage(refusal_message<ChildChainsText::NamespaceRecordNoName>()));
    const AccountId owner = TESMIR_TRY(namespace_entry_owner(app));
    const Bytes32 bond_id = TESMIR_TRY(namespace_entry_bond_id(app));
    auto lock = TESMIR_TRY(state::get_timelock(db, bond_id));
    if (!lock)
      return fail(TesmirError::Storage(ErrorText(fmt::format(
          "namespace bond_lock_id {}: referenced bond is missing; application retained", crypto::hex_encode(bond_id)))));
    if (lock->id.bytes != bond_id)
      return fail(TesmirError::Storage(refusal_message<ChildChainsText::NamespaceBondLockMismatch>()));
    // At most one of these is set: `drop` removes the application, `keep` leaves it pending, and
    // neither means it is promoted.
    std::optional<std::string> drop, keep;
    const bool live = std::holds_alternative<st::Pending>(lock->status) || std::holds_alternative<st::ForSale>(lock->status);
    // The order matters: a spent or transferred bond can't come good for this applicant, so those
    // are dropped before the conditions that merely keep an application waiting.
    if (records::is_terminal(lock->status)) drop = "bond has already reached a terminal state";
    else if (!bond_held_by(*lock, owner)) drop = "bond is no longer owned by the applicant";
    else if (live && is_plain_self_lock(*lock)) {
      // The requirement is read afresh in each sweep, so it may have moved since the application:
      // a 500 bond waits while 600 is required and qualifies again if the figure returns to 500.
      if (lock->amount != required)
        keep = fmt::format("bond holds {} velkins; current admission requires {}", to_decimal(lock->amount),
                           to_decimal(required));
    } else {
      keep = "bond belongs to another live timelock lifecycle";
    }
    if (drop) {
      // No lock or balance is touched here; dropping an application removes only its registry
      // entry.
      logger::info("{}obsolete namespace application removed without refund namespace={} reason={}", kLogTarget, *name,
                   *drop);
      ++out.expunged;
    } else if (keep) {
      // A kept application is met again by every later sweep: it is logged once per reason.
      if (s.first_notice(fmt::format("namespace application retained {} {}", *name, *keep)))
        logger::info("{}namespace application retained without promotion namespace={} reason={}", kLogTarget, *name,
                     *keep);
      still.push_back(&app);
    } else {
      promoted.push_back(approved_entry(app, *name, required, now));
      ++out.promoted;
    }
  }
  out.still_pending = still.size();
  // When nothing was promoted or expunged the arrays are unchanged, so both writes are skipped and
  // only the kept count is reported.
  if (out.promoted == 0 && out.expunged == 0) return out;
  if (!still.empty() && out.promoted == kPromotionCap)
    logger::warn("{}namespace promotion cap reached; remaining applications retained deferred={} cap={}", kLogTarget,
                 still.size(), kPromotionCap);
  // Existing approvals keep their positions and new ones follow in the order they were promoted.
  json::Array approved;
  approved.reserve(reg->approved().size() + promoted.size());
  approved.insert(approved.end(), reg->approved().begin(), reg->approved().end());
  for (json::Value& e : promoted) approved.push_back(std::move(e));
  json::Array pending;
  pending.reserve(still.size());
  for (const json::Value* app : still) pending.push_back(*app);
  // This write and the next belong together: a promoted name left in the pending array as well
  // would break the one-place rule, and the loader would then refuse the registry.
  TESMIR_TRY(s.put_meta_now(kApprovedNamespaces,
                         bytes_of_text(json::to_string(json::Value(std::move(approved)), json::Order::Sorted))));
  TESMIR_TRY(s.put_meta_now(kPendingApplications,
                         bytes_of_text(json::to_string(json::Value(std::move(pending)), json::Order::Sorted))));
  logger::info("{}namespace promotion sweep committed inside apply promoted={} expunged={} still_pending={}", kLogTarget,
               out.promoted, out.expunged, out.still_pending);
  return out;
}

VerbRows namespaces_bindings() {
  // Static, so the rows handed back outlive the call.
  static const VerbBinding rows[] = {
      bind<ChildChainRegister, apply_register>(),
      bind<ChildChainDeregister, apply_deregister>(),
  };
  return rows;
}

SweepRows namespaces_sweeps() {
  // Pairs the sweep with its condition, which looks at the actions of the transaction being
  // applied.
  static const SweepFill rows[] = {{"sweep_child_chains", &sweep_child_chains_row, &no_deregister_in_transaction}};
  return rows;
}

}  // namespace tesmir::engine

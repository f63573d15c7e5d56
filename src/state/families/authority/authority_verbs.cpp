// Who may act for an account, and who holds the governance seat: ChangeAccountAuthority
// replaces the sender's own authority in place (and arms its dead-man fuse, once), and
// SetGovernanceAuthority moves the seat to another existing account at once. An authority
// is never installed that could not sign again, every change is classified so that a
// contraction never passes unnoticed, and past the founder's term the seated account and
// the group it delegates to change only with independent signatures.
#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <variant>

#include "core/actions/authority.hpp"
#include "core/actions/groups.hpp"
#include "core/auth_policy.hpp"
#include "core/json/value.hpp"
#include "core/signatures.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/log.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/authority/family.hpp"
#include "state/families/authority/texts.hpp"
#include "state/engine/services.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/engine/verb.hpp"
#include "state/families/authority/authority_verbs.hpp"
#include "state/families/governance/governance.hpp"
#include "state/families/groups/groups.hpp"
#include "state/families/signals/signals.hpp"
#include "state/records/account.hpp"
#include "state/sealed_authority.hpp"
#include "state/stores/groups/group_records.hpp"
#include "state/stores/instruments/ledger_identity.hpp"

namespace tesmir::engine {

namespace {

// Past the founder's term under the genesis governance sunset: the sunset rules apply.
Result<bool> founder_term_over(const state::StateDb& db, Timestamp chain_now) {
  // Two conditions must both hold: the genesis sunset is active at this time, and the founder's
  // own term has ended. When the first is false the founder record is not read at all.
  if (!TESMIR_TRY(genesis_governance_sunset_active(db, chain_now))) return false;
  auto founder = TESMIR_TRY(state::founder_authority(db));
  // The term is over from `sunset_at` itself, not one tick later. With no founder record the
  // answer is false, so the callers skip their sunset checks.
  return founder && chain_now >= founder->sunset_at;
}

// The hybrid account authority, as admission reads it: its latch, else its activation slot.
Result<bool> hybrid_authority_active(const state::StateDb& db, Timestamp at) {
  // A latch decides alone: with a latch of 1000 and `at` of 999 the answer is false, whatever the
  // slot holds. The slot is read only when there is no latch.
  if (auto latch = TESMIR_TRY(hybrid_authority_latched_at(db))) return at >= *latch;
  auto r = TESMIR_TRY(db.read_reserved_slot(kHybridSlot, kHybridPurpose));
  // The sign test must stay ahead of the cast, because a negative time turned unsigned becomes a
  // huge number and would pass the comparison.
  return r.state == state::ReservedSlotRead::State::Value && at >= 0 && static_cast<std::uint64_t>(at) >= r.value;
}

// Looks a signer up by the wallet its key would have: the BLAKE3 hash of the key taken as an
// account id, written in base58. A wallet with no identity record and one whose record is not
// verified get the same refusal.
Result<void> require_identity_verified(const state::StateDb& db, const Bytes& key, Timestamp at) {
  const AccountId id = AccountId::from_bytes(crypto::blake3(key));
  const std::string wallet = id.to_b58();
  auto v = TESMIR_TRY(state::get_verified_identity(
      db, state::ByteView(reinterpret_cast<const std::uint8_t*>(wallet.data()), wallet.size()), as_record_time(at)));
  if (!v || !v->verified) return fail(TesmirError::ParticipantNotIdentityVerified(wallet));
  return {};
}

// The group a policy delegates to, whose thresholds its own members can reach.
Result<records::GroupRecord> satisfiable_group(const state::StateDb& db, const Bytes32& group_id) {
  auto g = TESMIR_TRY(state::get_group(db, group_id));
  if (!g) return fail(TesmirError::AuthGroupNotFound(hex(group_id)));
  // Both thresholds must lie between 1 and the member count. With two members, thresholds of 1 and
  // 2 pass, while 0 or 3 refuses; a group with no members always refuses.
  for (std::uint32_t required : {g->spend_threshold, g->admin_threshold})
    if (required < 1 || required > g->members.size())
      return fail(TesmirError::AuthGroupThresholdUnsatisfiable(hex(group_id), g->members.size(), required));
  return std::move(*g);
}

// The signer set of one lens of a policy; none for a group this node cannot load.
Result<std::optional<SignerSet>> signer_set(const state::StateDb& db, const AuthPolicy& policy, bool admin) {
  // One overload for each kind of policy, so a new kind added to `AuthPolicy` does not compile
  // here until its signer set is defined. `admin` picks between the admin and spend thresholds; a
  // single or hybrid key is one of one under either lens.
  struct Visit {
    const state::StateDb& db;
    bool admin;
    Result<std::optional<SignerSet>> operator()(const auth_policy::SingleSig& p) const {
      return SignerSet{1, {p.public_key}};
    }
    Result<std::optional<SignerSet>> operator()(const auth_policy::HybridSig& p) const {
      return SignerSet{1, {p.public_key}};
    }
    Result<std::optional<SignerSet>> operator()(const auth_policy::MultiSig& p) const {
      return SignerSet{admin ? p.admin_threshold : p.spend_threshold, p.public_keys};
    }
    Result<std::optional<SignerSet>> operator()(const auth_policy::Group& p) const {
      auto g = TESMIR_TRY(state::get_group(db, p.group_id));
      // A missing group is an empty result rather than an error, so that the caller can log the
      // gap and carry on. Failures of the read itself still go up as errors.
      if (!g) return std::optional<SignerSet>{};
      return SignerSet{admin ? g->admin_threshold : g->spend_threshold, g->members};
    }
  };
  return std::visit(Visit{db, admin}, policy);
}

// Compares the two policies once for spending and once for administration, since a change can
// widen one and narrow the other. The class found is only logged and never refuses the change; the
// errors that come back are those of the reads.
Result<void> classify_and_log(const state::StateDb& db, const AccountId& account, const AuthPolicy& old_policy,
                              const AuthPolicy& new_policy) {
  for (bool admin : {false, true}) {
    const std::string_view lens = admin ? "admin" : "spend";
    auto old_set = TESMIR_TRY(signer_set(db, old_policy, admin));
    auto new_set = TESMIR_TRY(signer_set(db, new_policy, admin));
    // Without both signer sets there is nothing to compare, so the lens is reported as
    // unclassified instead of being passed over in silence.
    if (!old_set || !new_set) {
      logger::warn("{}authority change NOT classified: a policy named a group this node cannot resolve account={} "
                   "lens={}",
                   kLogTarget, hex(account.as_bytes()), lens);
      continue;
    }
    const AuthorityChangeClass cls = classify_authority_change(*old_set, *new_set);
    logger::info("{}authority change classified account={} lens={} class={} old_required={} new_required={}",
                 kLogTarget, hex(account.as_bytes()), lens, wire::enum_name(cls), old_set->required, new_set->required);
    // A contraction is logged twice, first in the information line that each classified lens gets
    // and then as a warning of its own.
    if (cls == AuthorityChangeClass::Contraction)
      logger::warn("{}AUTHORITY CONTRACTION: a signer set that could not authorize under the old policy can "
                   "authorize under the new one account={} lens={} old_required={} new_required={}",
                   kLogTarget, hex(account.as_bytes()), lens, old_set->required, new_set->required);
  }
  return {};
}

Result<void> require_scheme(const VerbCtx& c, std::uint16_t scheme) {
  return c.view.read<&require_registered_sig_scheme>(scheme);
}

// Sees only the action and no ledger state, so the refusals here depend on nothing but what the
// sender wrote.
Result<void> preflight_change_authority(const ChangeAccountAuthority& a) {
  if (a.designated_root_owner) return fail(refuse<AuthorityText::DesignatedRootOwnerRefused>());
  if (a.authority_contraction_notice_secs) return fail(refuse<AuthorityText::ContractionNoticeRefused>());
  return {};
}

// Runs after the caller has already put the new policy on the sender. Its three assignments come
// last, once every check has passed, and the caller puts the old account back if any check
// refuses.
Result<void> arm_deadman(const VerbCtx& c, const ChangeAccountAuthority& a) {
  records::Account& s = c.sender;
  // One field already set is enough to refuse, so a fuse can be neither re-armed nor completed
  // piece by piece.
  if (s.deadman_principal || s.deadman_period_secs || s.deadman_cure_window_secs)
    return fail(refuse<AuthorityText::DeadmanAlreadyArmed>());
  TESMIR_TRY(validate_deadman_shape(s.account_id, a.deadman_principal, a.deadman_period_secs,
                                    a.deadman_cure_window_secs));
  // The shape check requires a principal with a period; a cure window alone never reaches here.
  if (!a.deadman_principal) return fail(refuse<AuthorityText::DeadmanPrincipalUnknown>());
  auto principal = TESMIR_TRY(c.view.stored_account(*a.deadman_principal));
  if (!principal) return fail(refuse<AuthorityText::DeadmanPrincipalUnknown>());
  // A principal that delegates to a group is accepted only if that group can reach its thresholds;
  // otherwise the fuse would name someone unable to act.
  if (const auto* g = std::get_if<auth_policy::Group>(&principal->auth_policy))
    TESMIR_TRY(c.view.read<&satisfiable_group>(g->group_id));
  // Naming a principal is not enough: this same transaction must carry its consent. The signers
  // are counted against the principal's stored policy, so a principal with a threshold of 2 and
  // one counted signer refuses.
  auto signed_by = TESMIR_TRY(
      c.view.read<&count_independent_signers>(c.tx, principal->auth_policy, std::span<const Bytes>{}, false));
  if (signed_by.count < signed_by.threshold) return fail(refuse<AuthorityText::DeadmanPrincipalMustSign>());
  s.deadman_principal = a.deadman_principal;
  s.deadman_period_secs = a.deadman_period_secs;
  s.deadman_cure_window_secs = a.deadman_cure_window_secs;
  return {};
}

// The order is: check who is asking, vet the new policy, classify the change, switch the working
// copy, arm the fuse if asked, then write the authority-change events. Classification and the seat
// check both need the old policy, so they must come before the switch.
Result<void> apply_change_authority(const VerbCtx& c, const ChangeAccountAuthority& a) {
  records::Account& s = c.sender;
  // The named account must be both the transaction's sender and the account of the working copy,
  // so nobody can replace another account's authority with this verb.
  if (a.account_id != c.tx.from || a.account_id != s.account_id) return fail(TesmirError::AuthPolicyViolation());
  // When the sender holds the governance seat past the founder's term, its change must also pass
  // the governance check. `s` still carries the old policy here, so the incoming one cannot vouch
  // for itself.
  if (TESMIR_TRY(c.view.read<&founder_term_over>(c.site.chain_now))) {
    auto seat = TESMIR_TRY(c.view.read<&governance_authority>());
    if (seat && *seat == c.tx.from.to_b58())
      TESMIR_TRY(c.view.read<&check_governance_authority>(s, c.tx, c.tx.timestamp, c.site.chain_now));
  }
  const auto remembered_principal = s.deadman_principal;
  if (a.new_key_scheme) TESMIR_TRY(require_scheme(c, *a.new_key_scheme));
  TESMIR_TRY(validate_auth_policy(a.new_auth_policy));
  // An absent flag counts as false. When it is true, the multi-signature and group branches check
  // every key of the new signer set, and one unverified signer refuses the whole change.
  const bool verify_identities = a.require_identity_verified.value_or(false);
  if (const auto* p = std::get_if<auth_policy::SingleSig>(&a.new_auth_policy)) {
    if (p->public_key.empty()) return fail(TesmirError::AuthPolicyViolation());
  } else if (const auto* p = std::get_if<auth_policy::MultiSig>(&a.new_auth_policy)) {
    if (verify_identities)
      for (const Bytes& k : p->public_keys) TESMIR_TRY(c.view.read<&require_identity_verified>(k, c.tx.timestamp));
  } else if (const auto* p = std::get_if<auth_policy::Group>(&a.new_auth_policy)) {
    auto g = TESMIR_TRY(c.view.read<&satisfiable_group>(p->group_id));
    if (verify_identities)
      for (const Bytes& k : g.members) TESMIR_TRY(c.view.read<&require_identity_verified>(k, c.tx.timestamp));
  } else if (const auto* p = std::get_if<auth_policy::HybridSig>(&a.new_auth_policy)) {
    if (p->public_key.empty()) return fail(TesmirError::AuthPolicyViolation());
    // Tests the scheme that will be in force after the change: the new one if given, else the
    // account's current one. An account already on the hybrid scheme may therefore leave
    // `new_key_scheme` out, while an account on another scheme must state it.
    if (a.new_key_scheme.value_or(s.key_scheme) != SIG_SCHEME_ED25519_ML_DSA_44)
      return fail(TesmirError::AuthPolicyViolation());
    // Until the hybrid authority is active no transaction of a hybrid account verifies, not
    // even the one that would change it back.
    if (!TESMIR_TRY(c.view.read<&hybrid_authority_active>(c.site.chain_now)))
      return fail(TesmirError::AuthPolicyViolation());
  }
  // Must run before the assignment below; afterwards `s.auth_policy` would be the new policy and
  // the comparison would see no change.
  TESMIR_TRY(c.view.read<&classify_and_log>(s.account_id, s.auth_policy, a.new_auth_policy));
  // Changes are made on a copy, so that a refusal below leaves the working copy as it was.
  records::Account before = s;
  s.auth_policy = a.new_auth_policy;
  if (a.new_key_scheme) s.key_scheme = *a.new_key_scheme;
  if (s.deadman_principal != remembered_principal) {
    s = std::move(before);
    return fail(refuse<AuthorityText::DeadmanPrincipalRewritten>());
  }
  if (a.deadman_principal || a.deadman_period_secs || a.deadman_cure_window_secs) {
    // All three fuse fields are optional, and any one of them being present starts the arming, so
    // a partial request is refused rather than ignored.
    if (auto r = arm_deadman(c, a); !r) {
      s = std::move(before);
      return r;
    }
  }
  // Every binding of the account records that its publisher's authority changed.
  auto events = c.view.read<&signal::authority_change_events>(s.account_id, c.site.chain_now);
  // By now the policy, the scheme and perhaps the fuse have changed on the working copy, so
  // restoring the whole account undoes them together.
  if (!events) {
    s = std::move(before);
    return fail(std::move(events.error()));
  }
  // The events were all computed before the first write, so an error in working them out leaves
  // none of them written.
  for (const state::MetaWrite& w : *events) TESMIR_TRY(c.staging.put_meta_bytes_now(w.key, w.value));
  logger::info("{}account authority changed account={}", kLogTarget, s.account_id.to_b58());
  return {};
}

// The sender must pass the governance check, then the target is vetted from its stored account: it
// must exist, hold a valid policy and, if it delegates to a group, one that can reach its
// thresholds.
Result<void> apply_set_governance_authority(const VerbCtx& c, const SetGovernanceAuthority& a) {
  TESMIR_TRY(c.view.read<&check_governance_authority>(c.sender, c.tx, c.tx.timestamp, c.site.chain_now));
  // Despite the field's name, the parser takes 64 hex digits as well as base58.
  const AccountId target = TESMIR_TRY(parse_account_hex(a.new_authority_b58));
  auto account = TESMIR_TRY(c.view.stored_account(target));
  if (!account) return fail(TesmirError::GovernanceAuthorityTargetUnknown(target.to_b58()));
  TESMIR_TRY(validate_auth_policy(account->auth_policy));
  if (const auto* g = std::get_if<auth_policy::Group>(&account->auth_policy))
    TESMIR_TRY(c.view.read<&satisfiable_group>(g->group_id));
  // The rotation cannot be undone: a seat whose only key is all zeros could never act again.
  if (const auto* p = std::get_if<auth_policy::SingleSig>(&account->auth_policy);
      p && !p->public_key.empty() && std::all_of(p->public_key.begin(), p->public_key.end(), [](auto b) { return b == 0; }))
    return fail(refuse<AuthorityText::GovernanceTargetAllZeroKey>(target.to_b58()));
  const std::string text = target.to_b58();
  // Both keys get the same text, re-encoded from the parsed id, so a target given in hex is still
  // stored in base58. The seat comparisons in these functions are made on base58 text and would
  // miss a hex form.
  TESMIR_TRY(c.staging.put_meta_now("governance_wallet", text));
  TESMIR_TRY(c.staging.put_meta_now("governance_authority", text));
  logger::info("{}governance: authority rotated (immediate, single-slot) old_authority={} new_authority={}", kLogTarget,
               c.tx.from.to_b58(), target.to_b58());
  return {};
}

// Must list the same action kinds as `edited_group`. A kind missing here could let
// `founder_sunset_rules` return early; a kind missing there would go through with no group to
// check.
bool edits_group(const Action& a) {
  return a.get_if<AddGroupMemberAction>() || a.get_if<RemoveGroupMemberAction>() || a.get_if<DissolveGroupAction>() ||
         a.get_if<TransferGroupOwnershipAction>();
}

std::optional<Bytes32> edited_group(const Action& a) {
  if (const auto* x = a.get_if<AddGroupMemberAction>()) return x->group_id;
  if (const auto* x = a.get_if<RemoveGroupMemberAction>()) return x->group_id;
  if (const auto* x = a.get_if<DissolveGroupAction>()) return x->group_id;
  if (const auto* x = a.get_if<TransferGroupOwnershipAction>()) return x->group_id;
  return std::nullopt;
}

// Past the founder's term, a transaction that re-keys the seated account or edits a group
// must carry independent signatures before anything of it runs.
Result<void> founder_sunset_rules(const SweepArgs& a, const records::Account& sender) {
  // Looks at the actions first, so a transaction with no group edit and no authority change costs
  // no ledger read.
  const bool relevant = std::any_of(a.tx.actions.begin(), a.tx.actions.end(), [](const Action& x) {
    return edits_group(x) || x.get_if<ChangeAccountAuthority>() != nullptr;
  });
  if (!relevant) return {};
  const state::StateDb& db = a.sweep.view();
  if (!TESMIR_TRY(founder_term_over(db, a.chain_now))) return {};
  auto seat = TESMIR_TRY(governance_authority(db));
  // With no seat recorded this is false and only the group edits below are checked.
  if (changes_authority_of(a.tx.actions, seat))
    TESMIR_TRY(check_governance_authority(db, sender, a.tx, a.tx.timestamp, a.chain_now));
  // Each editing action is checked on its own, so two edits of one group are checked twice, and
  // the first refusal ends the loop.
  for (const Action& x : a.tx.actions)
    if (auto g = edited_group(x)) TESMIR_TRY(check_governance_group_edit(db, *g, a.tx, a.chain_now));
  return {};
}

// Judges the sender by its stored account. A sender with no account yet is given the defaults of
// one opened by receipt, so the rules still have a policy to work on.
VerbResult check_founder_sunset_rules(const SweepArgs& a) {
  auto stored = TESMIR_TRY(a.sweep.view().get_account(a.tx.from));
  records::Account sender = stored ? std::move(*stored) : account_opened_by_receipt(a.tx.from);
  return founder_sunset_rules(a, sender);
}

// Applies the same rules to the sender's working copy when there is one, and falls back to the
// stored account when there is none.
VerbResult check_founder_sunset_rules_working_copy(const SweepArgs& a) {
  if (!a.sender) return check_founder_sunset_rules(a);
  return founder_sunset_rules(a, *a.sender);
}

}  // namespace

// Only the presence of the key counts: scheme 7 looks for the key "7", and its value is not read.
// A missing or unreadable registry refuses every scheme instead of letting it through.
Result<void> require_registered_sig_scheme(const state::StateDb& db, std::uint16_t scheme) {
  auto raw = TESMIR_TRY(db.get_meta("sig_schemes"));
  if (!raw) return fail(refuse<AuthorityText::SigSchemesMissing>());
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!v || !v->is_object()) return fail(refuse<AuthorityText::SigSchemesUnparsable>());
  if (!v->as_object().contains(std::to_string(scheme))) return fail(TesmirError::UnsupportedSignatureScheme(scheme));
  return {};
}

// Trims whitespace at both ends, then chooses the form by shape: exactly 64 hex digits are the raw
// 32-byte id, and anything else is read as base58, even 63 hex digits.
Result<AccountId> parse_account_hex(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  const bool all_hex = text.size() == 64 && std::all_of(text.begin(), text.end(), [](char ch) {
    // The cast is needed because `std::isxdigit` is undefined for a negative `char`, which a
    // non-ASCII byte can be.
    return std::isxdigit(static_cast<unsigned char>(ch)) != 0;
  });
  if (all_hex) {
    auto bytes = crypto::hex_decode(text);
    if (!bytes) return fail(refuse<AuthorityText::AccountHexInvalid>(bytes.error().message()));
    // Guards the copy below, which would otherwise run past the 32 bytes of `id` on a longer
    // result.
    if (bytes->size() != 32) return fail(refuse<AuthorityText::AccountHexWrongLength>());
    Bytes32 id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    return AccountId::from_bytes(id);
  }
  auto id = AccountId::from_b58(text);
  if (!id) return fail(refuse<AuthorityText::AccountBase58Invalid>(id.error().message()));
  return *id;
}

// Compares base58 text exactly, so `account` must be in the form `to_b58` writes. No account given
// means no match.
bool changes_authority_of(std::span<const Action> actions, const std::optional<std::string>& account) {
  if (!account) return false;
  return std::any_of(actions.begin(), actions.end(), [&](const Action& a) {
    const auto* c = a.get_if<ChangeAccountAuthority>();
    return c && c->account_id.to_b58() == *account;
  });
}

VerbRows authority_bindings() {
  // The array is static so that the rows outlive this call.
  static const VerbBinding rows[] = {
      bind<ChangeAccountAuthority, preflight_change_authority, apply_change_authority>(),
      bind<SetGovernanceAuthority, apply_set_governance_authority>(),
  };
  return rows;
}

SweepRows authority_sweeps() {
  // The two rows apply the same rules and differ only in where the sender's account comes from.
  static const SweepFill rows[] = {
      {"check_founder_sunset_rules", &check_founder_sunset_rules},
      {"check_founder_sunset_rules_working_copy", &check_founder_sunset_rules_working_copy},
  };
  return rows;
}

}  // namespace tesmir::engine

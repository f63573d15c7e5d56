// The registries a claim's certificates name: certificate providers, who post a bond they
// get back when they revoke themselves, and certificate schemas, numbered in sequence and
// paid for with a fee to the node-rewards pool. A provider's bond is counted in its record
// while it is active, so the record that returns it is the one that zeroes it. Records wait
// for the end of the transaction, so a later action reads the stored registry: a second
// registration or revocation of one provider in the same transaction is refused here rather
// than paid twice.

#include <algorithm>
#include <string>

#include "core/actions/verifiers.hpp"
#include "core/result.hpp"
#include "state/db.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/log.hpp"
#include "state/engine/pending_records.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/verifiers/family.hpp"
#include "state/families/verifiers/texts.hpp"
#include "state/engine/services.hpp"
#include "state/engine/verb.hpp"
#include "state/records/account.hpp"
#include "state/records/node_rewards/storage_lifecycle.hpp"
#include "state/records/verifiers/certificates.hpp"
#include "state/stores/instruments/credits_schemas.hpp"
#include "state/stores/verifiers/certificate_schemas.hpp"
#include "state/stores/instruments/ledger_identity.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"
#include "state/stores/verifiers/storer_enrollments.hpp"

namespace tesmir::engine {

namespace {

// Measured in bytes, so a class written in multi-byte characters reaches the limit sooner.
constexpr std::size_t kMaxProviderClassBytes = 64;
// The fallback minimum for the provider_bond_velkins setting. It is a floor, not a price: a
// provider may post more.
constexpr Balance kDefaultProviderBond = 10'000'000'000;
constexpr Balance kDefaultSchemaBond = 1'000'000'000;
// The capacity written when registration creates a storer enrollment; it is this fixed figure and
// is not taken from the action.
constexpr std::uint64_t kStorerCapacityBytes = 1'000'000'000'000;

// Only ASCII letters are folded, so the result does not depend on the locale of the machine.
// "STORER" and "Storage-Provider" match, while "storage_provider" does not. The folding is done on
// a copy, and the record keeps the class as it was sent.
bool is_storage_provider_class(std::string_view provider_class) {
  std::string lower(provider_class);
  std::ranges::transform(lower, lower.begin(),
                         [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; });
  return lower == "storage" || lower == "storer" || lower == "storage-provider";
}

// Picks the one key a new provider starts with from the account's signing policy. A
// multi-signature account contributes only its first key; an empty key list or any other policy
// yields a default-constructed key.
DilithiumPublicKey initial_key(const AuthPolicy& policy) {
  if (const auto* s = std::get_if<auth_policy::SingleSig>(&policy)) return s->public_key;
  if (const auto* h = std::get_if<auth_policy::HybridSig>(&policy)) return h->public_key;
  if (const auto* m = std::get_if<auth_policy::MultiSig>(&policy))
    return m->public_keys.empty() ? DilithiumPublicKey{} : m->public_keys.front();
  return {};
}

// The prefix keeps registration and revocation apart, so that using up one key for an account does
// not use up the other.
std::string once_key(std::string_view what, const AccountId& id) { return std::string(what) + hex(id.bytes); }

// ---------------------------------------------------------------- providers

VerbResult preflight_register_provider(const RegisterProvider& a) {
  // This check needs nothing but the action itself, so it stands apart from the ones that read the
  // ledger.
  if (a.provider_class.size() > kMaxProviderClassBytes)
    return fail(TesmirError::PersistedFieldTooLong("provider_class", kMaxProviderClassBytes, a.provider_class.size()));
  return {};
}

// Bond size and uniqueness are settled first, then identity if requested, then the debit, and the
// record is staged last. A storage class also needs a node-rewards enrollment and may gain a
// storer enrollment on the way.
VerbResult apply_register_provider(const VerbCtx& c, const RegisterProvider& a) {
  const AccountId& me = c.sender.account_id;
  const Balance min = TESMIR_TRY(c.view.read<&meta_u128_or>("provider_bond_velkins", kDefaultProviderBond));
  if (a.bond_amount < min) return fail(TesmirError::ProviderBondTooLow(min));
  // Any stored record blocks registration, a revoked one included, so an account that has revoked
  // itself cannot register again over its old entry.
  if (TESMIR_TRY(c.view.get<records::ProviderRecord>(me))) return fail(TesmirError::ProviderAlreadyRegistered());
  // The read above cannot see a record that is still staged, so the key remembers the registration
  // for the rest of the transaction.
  if (!c.staging.first_use_key(once_key("provider-register:", me)))
    return fail(TesmirError::ProviderAlreadyRegistered());
  const Timestamp at = c.site.chain_time;
  // Verification is required only when the action asks for it; leaving the field out counts as no.
  // The choice is kept in the record.
  const bool identity_required = a.require_identity_verified.value_or(false);
  if (identity_required) {
    const std::string b58 = me.to_b58();
    auto identity = TESMIR_TRY(c.view.read<&state::get_verified_identity>(
        state::ByteView(reinterpret_cast<const std::uint8_t*>(b58.data()), b58.size()), as_record_time(at)));
    if (!identity || !identity->verified) return fail(TesmirError::ParticipantNotIdentityVerified(ErrorText(b58)));
  }
  // The whole offered bond is taken, not just the minimum: with a minimum of 10 and an offer of
  // 12, the debit is 12. The same 12 goes into registration_bond and is what a revocation pays
  // back.
  TESMIR_TRY(c.staging.debit_with_funding_policy(
      c.sender, a.bond_amount, state::debit_route::ToParty{"a slashable provider bond", c.site.chain_now}));
  if (is_storage_provider_class(a.provider_class)) {
    if (!TESMIR_TRY(c.view.read<&state::is_node_rewards_enrolled>(me)))
      return fail(refuse<VerifiersText::StorageProviderNotEnrolled>());
    // An existing storer enrollment is left alone, so registering as a provider does not reset its
    // recorded capacity or time.
    if (!TESMIR_TRY(c.view.read<&state::is_storer_enrolled>(me.bytes))) {
      const records::StorerEnrollment e{me.bytes, kStorerCapacityBytes, as_record_time(at)};
      TESMIR_TRY(c.staging.write_now<&state::put_storage_storer_enrollment>(me.bytes, e));
      logger::info("{}RegisterProvider(storage): storer enrollment recorded operator={} capacity_bytes={}", kLogTarget,
                   me.to_b58(), kStorerCapacityBytes);
    }
  }
  records::ProviderRecord p;
  p.provider_id = me;
  // The list starts with a single key, and apply_rotate_provider_key adds later ones behind it.
  p.public_keys = {initial_key(c.sender.auth_policy)};
  p.provider_class = a.provider_class;
  p.jurisdictions = a.jurisdictions;
  p.status = records::provider_status::Active{};
  p.registration_bond = a.bond_amount;
  p.registered_at = at;
  p.require_identity_verified = identity_required;
  c.staging.stage_at_end(std::move(p));
  return {};
}

VerbResult apply_revoke_provider(const VerbCtx& c, const RevokeProvider& a) {
  auto p = TESMIR_TRY(c.view.get<records::ProviderRecord>(a.provider_id));
  if (!p) return fail(TesmirError::ProviderNotFound(ErrorText(a.provider_id.to_b58())));
  // Only the provider itself may revoke. As the lookup comes first, an unknown id is reported as
  // not found whoever sends it.
  if (a.provider_id != c.sender.account_id) return fail(TesmirError::AuthPolicyViolation());
  // The record staged below is not yet visible to a second revocation in this transaction, which
  // would still read the full bond and be paid again without this key.
  if (!c.staging.first_use_key(once_key("provider-revoke:", a.provider_id)))
    return fail(TesmirError::ProviderRevoked());
  p->status = records::provider_status::Revoked{c.site.chain_time};
  // The bond must be credited before it is zeroed below, since the record is the only source of
  // the amount. A credit that fails ends the action before the changed record is staged.
  c.sender.balance =
      TESMIR_TRY(credited(c.sender.balance, p->registration_bond, "provider revocation bond return addition"));
  p->registration_bond = 0;
  c.staging.stage_at_end(std::move(*p));
  return {};
}

VerbResult apply_rotate_provider_key(const VerbCtx& c, const RotateProviderKey& a) {
  auto p = TESMIR_TRY(c.view.get<records::ProviderRecord>(c.sender.account_id));
  if (!p) return fail(TesmirError::ProviderNotFound(ErrorText(c.sender.account_id.to_b58())));
  // A revoked provider's keys are frozen as they stood at the revocation.
  if (std::holds_alternative<records::provider_status::Revoked>(p->status)) return fail(TesmirError::ProviderRevoked());
  // Rotation appends and removes nothing: after two rotations the list holds three keys, the
  // newest last.
  p->public_keys.push_back(a.new_public_key);
  c.staging.stage_at_end(std::move(*p));
  return {};
}

// ---------------------------------------------------------------- schemas

VerbResult apply_register_schema(const VerbCtx& c, const RegisterSchema& a) {
  const Balance min = TESMIR_TRY(c.view.read<&meta_u128_or>("schema_bond_velkins", kDefaultSchemaBond));
  if (a.bond_amount < min) return fail(TesmirError::SchemaBondTooLow(min));
  // The full offer is debited, even above the minimum, and the same amount goes to the pool, so
  // the total is unchanged.
  TESMIR_TRY(c.staging.debit_with_funding_policy(
      c.sender, a.bond_amount, state::debit_route::ToParty{"a schema bond", c.site.chain_now}));
  // The bond is a fee: nothing ever returns it.
  TESMIR_TRY(c.staging.credit_node_rewards_pool(c.sender, a.bond_amount,
                                                "schema registration fee to node-rewards pool"));
  records::CertificateSchema s;
  // The number is allocated at once while the schema itself waits for the end, so two
  // registrations in one transaction do not receive the same id.
  s.schema_id = TESMIR_TRY(c.staging.write_now<&state::allocate_schema_id>());
  s.name = a.name;
  s.version = a.version;
  s.required_fields_hash = a.required_fields_hash;
  s.provider_class_thresholds.reserve(a.provider_class_thresholds.size());
  for (const auto& [cls, n] : a.provider_class_thresholds) s.provider_class_thresholds.emplace_back(cls, n);
  s.signature_rules = {a.min_providers, a.max_cert_age_secs};
  s.active = true;
  s.registered_by = c.sender.account_id;
  s.registered_at = c.site.chain_time;
  c.staging.stage_at_end(std::move(s));
  return {};
}

// Only the account that registered the schema may switch it off. The entry keeps its number, rules
// and registration data with just the active flag cleared, so certificates that name it can still
// be traced to it.
VerbResult apply_deactivate_schema(const VerbCtx& c, const DeactivateSchema& a) {
  auto s = TESMIR_TRY(c.view.get<records::CertificateSchema>(a.schema_id));
  if (!s) return fail(TesmirError::SchemaNotFound(a.schema_id));
  if (s->registered_by != c.sender.account_id) return fail(TesmirError::AuthPolicyViolation());
  s->active = false;
  c.staging.stage_at_end(std::move(*s));
  return {};
}

}  // namespace

// Registration of a provider is the one verb here bound with a preflight; the others do all their
// checking when applied.
VerbRows claim_registry_bindings() {
  static const VerbBinding rows[] = {
      bind<RegisterProvider, preflight_register_provider, apply_register_provider>(),
      bind<RevokeProvider, apply_revoke_provider>(),
      bind<RotateProviderKey, apply_rotate_provider_key>(),
      bind<RegisterSchema, apply_register_schema>(),
      bind<DeactivateSchema, apply_deactivate_schema>(),
  };
  return rows;
}

}  // namespace tesmir::engine

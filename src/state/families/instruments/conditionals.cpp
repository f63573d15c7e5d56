// Conditional payments, their escalation and the attestor-failure cascade. The value of a
// conditional leaves the sender at creation and is held by the record alone: what is locked
// is always `amount_velkins - released_velkins` while it is open, and every release pays
// exactly what it adds to `released_velkins` (a full release records the whole amount, which
// the verifier slash reads as the restitution ceiling). The key that gets value back at the
// deadline is one the sender holds.
#include <fmt/core.h>

#include <algorithm>

#include "core/actions/authority.hpp"
#include "core/actions/instruments.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/log.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/instruments/family.hpp"
#include "state/families/instruments/instrument_helpers.hpp"
#include "state/families/instruments/texts.hpp"
#include "state/engine/services.hpp"
#include "state/families/instruments/common.hpp"
#include "state/journaled.hpp"
#include "state/records/account.hpp"
#include "state/records/instruments/conditional.hpp"
#include "state/stores/instruments/conditionals.hpp"
#include "state/stores/instruments/ledger_identity.hpp"
#include "state/stores/raw_values.hpp"
#include "state/stores/instruments/partial_releases.hpp"

namespace tesmir::engine {

namespace {

// Applies five verbs to conditional payment records: create, attest, escalate, declare attestor
// failure, and a bond slash that is refused on both of its paths. Creation debits the sender and
// stores a Pending record; attestations gather on that record until enough are present, and the
// one that completes them also pays the recipient in the same call. A partial payment empties the
// attestation list, so the next payment needs a new round. A declared failure walks the stored
// conditionals and marks them escalated, which changes who may attest from then on. The verbs
// share state just through the stores, and conditional_bindings offers them to the engine.
constexpr std::size_t kMaxAttestors = 10;
// 2,592,000 seconds is 30 days; the cascade adds it to the declaration time to get the lock_until
// of its queued summary.
constexpr std::uint64_t kCascadeLockSecs = 2'592'000;

// The record keeps this text, not the enum. Void and every value without its own case share the
// default, so a new enumerator would be stored as "Void" until it gets a case here.
std::string_view fallback_name(ConditionalFallback f) {
  switch (f) {
    case ConditionalFallback::Return: return "Return";
    case ConditionalFallback::Escrow: return "Escrow";
    default: return "Void";
  }
}

// The published price when its text is a figure the oracle sweep would read; none otherwise.
Result<std::optional<std::uint64_t>> creation_price(const state::StateDb& db) {
  // An absent price is an empty result, not a failure, so an oracle conditional can still be
  // created before any price has been published.
  auto raw = TESMIR_TRY(db.get_meta("oracle_price_qv_usd_cents"));
  if (!raw) return std::optional<std::uint64_t>{};
  return oracle_price_figure(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
}

// Runs its checks first, then the debit, then the record write, so a refused action returns before
// a record exists. The fields not assigned below, such as released_velkins and release_count,
// start from the record's own defaults.
Result<void> apply_create_conditional(const VerbCtx& c, const CreateConditionalAction& a) {
  // An oracle conditional may come without attestors, so the count rules apply to the other
  // condition types alone.
  if (a.condition_type != "OracleTrigger") {
    // Between 1 and 10 keys are accepted, both ends included.
    if (a.attestor_pubkeys.empty() || a.attestor_pubkeys.size() > kMaxAttestors)
      return fail(TesmirError::AttestorCountOutOfRange());
    // With 3 keys a minimum of 3 passes and 4 is refused, since the list could never supply a
    // fourth attestor.
    if (a.min_attestors > a.attestor_pubkeys.size()) return fail(TesmirError::MinAttestorsExceedsCount());
  }
  const std::uint64_t now = as_record_time(c.site.chain_time);
  // A deadline equal to the present time is refused too. This matches the attest verb, which
  // closes at now >= valid_until: a conditional valid until 1000 can be attested at 999 but not at
  // 1000.
  if (a.valid_until <= now) return fail(TesmirError::ConditionalExpiryInPast());
  // The id is the record's key, so this check keeps a second creation from replacing a conditional
  // that may still hold value.
  if (TESMIR_TRY(c.view.read<&state::get_conditional>(a.type_v_id)))
    return fail(TesmirError::ConditionalDuplicate(ErrorText(hex(a.type_v_id))));
  // The fallbacks pay this key's account: it must be the sender's own.
  TESMIR_TRY(sender_key_admitted(c, a.sender_pubkey));
  const bool verified_only = a.require_verified_attestors.value_or(false);
  if (verified_only) {
    for (const auto& key : a.attestor_pubkeys) {
      // Identity is looked up by the Base58 text of the account derived from the attestor's key,
      // not by the key itself.
      const std::string wallet = account_id_of(key).to_b58();
      auto identity =
          TESMIR_TRY(c.view.read<&state::get_verified_identity>(instruments_detail::text_bytes_of(wallet), now));
      if (!identity || !identity->verified)
        return fail(TesmirError::ParticipantNotIdentityVerified(ErrorText(wallet)));
      // No accreditation can be live on this node yet: no personhood attestation is ever found.
      return fail(TesmirError::AccreditationNotSatisfied(ErrorText(wallet),
                                                         refusal_message<InstrumentsText::AttestationPersonhood>(),
                                                         refusal_message<InstrumentsText::AttestationMissing>()));
    }
  }
  // Checked now because the release may have to open the recipient's account with this money, and
  // by then the sender has long been debited.
  TESMIR_TRY(c.view.read<&check_account_creation_minimum>(account_id_of(a.recipient_pubkey), a.amount_velkins));
  // No account is credited here. The record written below is what accounts for the debited amount,
  // so the two steps belong together.
  TESMIR_TRY(c.staging.debit_with_funding_policy(
      c.sender, a.amount_velkins, state::debit_route::ToParty{"conditional-payment escrow", c.site.chain_now}));
  ConditionalRecord r;
  // Other condition types leave this field unset. The price is captured at creation, so a later
  // change of the published figure does not alter it.
  if (a.condition_type == "OracleTrigger") r.oracle_creation_price_cents = TESMIR_TRY(c.view.read<&creation_price>());
  r.type_v_id = a.type_v_id;
  r.sender_pubkey = a.sender_pubkey;
  r.recipient_pubkey = a.recipient_pubkey;
  r.amount_velkins = a.amount_velkins;
  r.attestor_pubkeys = a.attestor_pubkeys;
  r.min_attestors = a.min_attestors;
  r.attestation_memo = a.attestation_memo;
  r.valid_until = a.valid_until;
  r.fallback = std::string(fallback_name(a.fallback));
  r.encrypted_terms = a.encrypted_terms;
  r.status = ConditionalStatus::Pending;
  r.created_at = now;
  r.success_payment_wallet = a.success_payment_wallet;
  r.success_payment_velkins = a.success_payment_velkins;
  r.condition_type = a.condition_type;
  r.oracle_pair = a.oracle_pair;
  r.oracle_trigger_threshold_cents = a.oracle_trigger_threshold_cents;
  r.oracle_trigger_direction = a.oracle_trigger_direction;
  // The action's flag is optional; the record stores the resolved value, with an absent flag kept
  // as false.
  r.require_verified_attestors = verified_only;
  TESMIR_TRY(c.staging.write_now<&state::put_conditional>(r));
  logger::info("{}Conditional payment created type_v_id={}", kLogTarget, hex(a.type_v_id));
  return {};
}

// Adds one attestation and, when that completes the required number, releases value to the
// recipient. Calls that fall short of the number succeed without moving anything.
Result<void> apply_attest_conditional(const VerbCtx& c, const AttestConditionalAction& a) {
  const std::uint64_t now = as_record_time(c.site.chain_time);
  auto stored = TESMIR_TRY(c.view.read<&state::get_conditional>(a.type_v_id));
  if (!stored) return fail(TesmirError::ConditionalNotFound(ErrorText(hex(a.type_v_id))));
  const ConditionalRecord& r = *stored;
  // Partial releases depend on is_live accepting PartiallyReleased as well as Pending; otherwise
  // the rest could not be released by a later round.
  if (!records::is_live(r.status)) return fail(TesmirError::ConditionalNotPending());
  if (now >= r.valid_until) return fail(TesmirError::ConditionalExpired());
  TESMIR_TRY(sender_key_admitted(c, a.attestor_pubkey));
  // Escalation replaces the attestor list instead of adding to it: only the account in
  // escalated_to may attest, and the original keys are refused unless one of them belongs to that
  // account. A record marked escalated without such a wallet admits nobody.
  if (r.escalated) {
    if (!r.escalated_to || *r.escalated_to != account_id_of(a.attestor_pubkey).to_b58())
      return fail(TesmirError::AttestorNotAuthorized());
  } else {
    if (std::ranges::find(r.attestor_pubkeys, a.attestor_pubkey) == r.attestor_pubkeys.end())
      return fail(TesmirError::AttestorNotAuthorized());
    // Keeps one key from filling several places in the same round. The list is emptied after a
    // partial release, so the same key may attest again in the next round.
    for (const auto& [key, at] : r.attestations)
      if (key == a.attestor_pubkey) return fail(TesmirError::AttestorAlreadyAttested());
  }
  // The write returns the updated record. Everything below must use it and not r, which was read
  // before this attestation was added and would count one too few.
  const ConditionalRecord attested =
      TESMIR_TRY(c.staging.write_now<&state::add_conditional_attestation>(a.type_v_id, a.attestor_pubkey, now));
  // The release amount of an attestation that stops here is not read; the amount named by the
  // attestation that completes the round decides.
  if (attested.attestations.size() < attested.min_attestors) return {};

  // Guards the unsigned subtraction that follows and refuses a round that has nothing left to pay.
  if (attested.released_velkins >= attested.amount_velkins) return fail(TesmirError::ConditionalFullyReleased());
  const std::uint64_t remaining = attested.amount_velkins - attested.released_velkins;
  // Without a named amount the whole remainder goes out. With 100 locked at creation and 40
  // already released, that is 60; a named amount must lie between 1 and 60.
  std::uint64_t release = remaining;
  if (a.release_amount_velkins) {
    if (*a.release_amount_velkins == 0) return fail(TesmirError::ZeroAmount());
    if (*a.release_amount_velkins > remaining) return fail(TesmirError::ReleaseAmountExceedsLocked());
    release = *a.release_amount_velkins;
  }

  const AccountId recipient_id = account_id_of(attested.recipient_pubkey);
  std::optional<records::Account> recipient = TESMIR_TRY(c.view.stored_account(recipient_id));
  // A recipient without a stored account gets one here, controlled by the single key named in the
  // conditional and dated with the chain time.
  if (!recipient) {
    records::Account opened = account_opened_by_receipt(recipient_id);
    opened.auth_policy = auth_policy::SingleSig{attested.recipient_pubkey};
    opened.created_at = c.site.chain_time;
    recipient = std::move(opened);
  }
  // Tested before the credit, so value is not paid into an account that could not release it.
  if (is_unreleasable(*recipient))
    return fail(refuse<InstrumentsText::ConditionalRecipientUnreleasable>(recipient_id.to_b58()));
  recipient->balance = TESMIR_TRY(credited(recipient->balance, release, "conditional release recipient balance addition"));
  // The account is moved into staging, so recipient must not be read after this line.
  c.staging.stage_account_at_end(std::move(*recipient));

  std::uint64_t released = 0;
  // The release is at most the remainder, so the sum cannot exceed the conditional's amount; the
  // checked addition keeps a later change to those limits from wrapping silently.
  if (__builtin_add_overflow(attested.released_velkins, release, &released))
    return fail(overflow("conditional released accumulation"));
  const std::uint64_t remaining_after = attested.amount_velkins > released ? attested.amount_velkins - released : 0;
  // Releases are numbered from 1, and the same number goes into the history entry and the record's
  // release_count.
  const std::uint32_t number = attested.release_count + 1;
  json::Object history;
  history.set("release_amount", json::Value(release));
  history.set("release_number", json::Value(number));
  history.set("released_at", json::Value(now));
  history.set("remaining", json::Value(remaining_after));
  // Sorted keys make the stored text independent of the order in which the fields were set.
  const std::string history_text = json::to_string(json::Value(std::move(history)), json::Order::Sorted);

  ConditionalRecord next = attested;
  next.released_velkins = released;
  next.release_count = number;
  // For an amount of 100, a first release of 40 leaves 60 and the status PartiallyReleased with
  // count 1; a second release of 60 leaves 0 and the status Released with count 2.
  if (remaining_after > 0) {
    next.status = ConditionalStatus::PartiallyReleased;
    // Without this the old attestations would still meet the minimum, and a single further one
    // would release the next part.
    next.attestations.clear();
  } else {
    next.status = ConditionalStatus::Released;
  }
  // The row under the raw id holds the latest release only; every release, in order, is
  // appended to the conditional's history under its hex id, which is what the release
  // history shows (overwriting that would lose the earlier rounds).
  TESMIR_TRY(c.staging.write_now<&state::put_latest_partial_release>(a.type_v_id,
                                                                     instruments_detail::text_bytes_of(history_text)));
  TESMIR_TRY(c.staging.write_now<&state::append_partial_release>(a.type_v_id,
                                                                 instruments_detail::text_bytes_of(history_text)));
  // Written last, over the version that add_conditional_attestation stored, so that the new total,
  // count and status replace it.
  TESMIR_TRY(c.staging.write_now<&state::put_conditional>(next));
  if (remaining_after > 0)
    logger::info("{}Conditional PARTIALLY released, {} remaining type_v_id={}", kLogTarget, remaining_after,
                 hex(a.type_v_id));
  else
    logger::info("{}Conditional FULLY released type_v_id={}", kLogTarget, hex(a.type_v_id));
  return {};
}

// ---- escalation and attestor failure

bool written_by_cascade(const std::optional<Bytes>& raw) {
  // Absent text, text that does not parse, and JSON that is not an object or lacks a true boolean
  // flag all count as not written by the cascade, which lets the caller record over them.
  if (!raw) return false;
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!v || !v->is_object()) return false;
  const json::Value* flag = v->as_object().find("auto_generated");
  return flag && flag->is_bool() && flag->as_bool();
}

// Stores a statement about a conditional and nothing more: the conditional itself is neither read
// nor changed, so its attestors and status stay as they are. Only the cascade sets the escalated
// mark.
Result<void> apply_escalate_conditional(const VerbCtx& c, const EscalateConditionalAction& a) {
  TESMIR_TRY(sender_key_admitted(c, a.escalator_pubkey));
  // This is a view into the action's own string, not a copy; passing a temporary string here would
  // leave the key dangling for the write below.
  const ByteView key = instruments_detail::text_bytes_of(a.conditional_id);
  // Open recording, except over the record of a cascade: the escalation it routed stands.
  const auto escalation = TESMIR_TRY(c.view.read<&state::get_escalation>(key));
  if (written_by_cascade(escalation))
    return fail(refuse<InstrumentsText::EscalationCascadeRecord>(a.conditional_id));
  json::Object o;
  o.set("conditional_id", json::Value(a.conditional_id));
  o.set("escalated_at", json::Value(as_record_time(c.site.chain_time)));
  o.set("escalation_type", json::Value(a.escalation_type));
  o.set("escalator_pubkey", json::Value(crypto::hex_encode(a.escalator_pubkey)));
  o.set("evidence_hash", json::Value(crypto::hex_encode(a.evidence_hash)));
  o.set("memo", json::Value(a.memo));
  const std::string text = json::to_string(json::Value(std::move(o)), json::Order::Sorted);
  TESMIR_TRY(c.staging.write_now<&state::put_escalation>(key, instruments_detail::text_bytes_of(text)));
  logger::info("{}[ESCALATE CONDITIONAL] recorded conditional={} escalation_type={}", kLogTarget, a.conditional_id,
               a.escalation_type);
  return {};
}

// Marks one conditional escalated and, when it names an escalation wallet, writes the
// cascade's escalation record for it. True when a record was written.
Result<bool> cascade_one(const VerbCtx& c, const Bytes32& id, const DeclareAttestorFailureAction& a,
                         std::uint64_t now) {
  // Reads the record again by id instead of taking the caller's copy, so the change is applied to
  // what the store holds now.
  auto stored = TESMIR_TRY(c.view.read<&state::get_conditional>(id));
  if (!stored) return false;
  stored->escalated = true;
  // The mark is stored before the wallet is looked at, so a conditional without an escalation
  // wallet is marked too, although the result is false.
  TESMIR_TRY(c.staging.write_now<&state::put_conditional>(*stored));
  if (!stored->escalated_to) return false;
  stored->escalation_routed = true;
  TESMIR_TRY(c.staging.write_now<&state::put_conditional>(*stored));
  json::Object o;
  // This flag is what written_by_cascade looks for; dropping or renaming it would let the escalate
  // verb replace the cascade's record.
  o.set("auto_generated", json::Value(true));
  o.set("conditional_id", json::Value(hex(id)));
  o.set("escalated_at", json::Value(now));
  o.set("escalated_to", json::Value(*stored->escalated_to));
  o.set("escalation_type", json::Value("AttestorIncapacity"));
  o.set("evidence_hash", json::Value(crypto::hex_encode(a.evidence_hash)));
  o.set("triggered_by", json::Value(a.group_id));
  // The hex text serves as key because the escalate verb looks records up by the text of the
  // conditional's id.
  const std::string key = hex(id);
  const std::string text = json::to_string(json::Value(std::move(o)), json::Order::Sorted);
  TESMIR_TRY(c.staging.write_now<&state::put_escalation>(instruments_detail::text_bytes_of(key),
                                                         instruments_detail::text_bytes_of(text)));
  return true;
}

Result<void> apply_declare_attestor_failure(const VerbCtx& c, const DeclareAttestorFailureAction& a) {
  // Each seat in the form its writers leave it: the genesis seal and SetGovernanceAuthority
  // write the bare Base58 text, and a seat no writer could fill would lock its holder out.
  const auto bond = TESMIR_TRY(c.view.read<&seat_wallet>("qvgc_bond_wallet"));
  const auto governance = TESMIR_TRY(c.view.read<&seat_wallet>("governance_wallet"));
  const std::string sender = c.sender.account_id.to_b58();
  // The sender must hold one of the two seats, and the wallet named in the action must be that
  // same sender, so the stored declaration names who really made it.
  if ((sender != bond && sender != governance) || a.declaring_wallet != sender)
    return fail(TesmirError::AuthPolicyViolation());
  const std::uint64_t now = as_record_time(c.site.chain_time);
  json::Object decl;
  decl.set("declared_at", json::Value(now));
  decl.set("declaring_wallet", json::Value(a.declaring_wallet));
  decl.set("evidence_hash", json::Value(crypto::hex_encode(a.evidence_hash)));
  decl.set("failure_type", json::Value(a.failure_type));
  decl.set("group_id", json::Value(a.group_id));
  decl.set("memo", json::Value(a.memo));
  const std::string decl_text = json::to_string(json::Value(std::move(decl)), json::Order::Sorted);
  // Keyed by the group alone, so a later declaration for the same group goes to the same key; the
  // summary queued at the end has the time in its key.
  TESMIR_TRY(c.staging.write_now<&state::put_attestor_failure>(instruments_detail::text_bytes_of(a.group_id),
                                                               instruments_detail::text_bytes_of(decl_text)));
  logger::info("{}[ATTESTOR FAILURE] declared — beginning cascade group_id={} failure_type={}", kLogTarget, a.group_id,
               a.failure_type);

  // Every stored conditional, whatever group it names: the declaration is rare and its
  // authors few (the reserve bond and governance wallets), and the fallbacks still pay at
  // each conditional's deadline.
  const std::vector<ConditionalRecord> all = TESMIR_TRY(c.view.read<&state::iter_all_conditionals>());
  std::uint64_t escalated = 0;
  json::Array errors;
  for (const ConditionalRecord& r : all) {
    // The result is inspected by hand instead of through TESMIR_TRY, because one failing
    // conditional must not stop the others from being escalated.
    auto one = cascade_one(c, r.type_v_id, a, now);
    if (one) {
      // Counts escalation records written, not conditionals marked. With three conditionals, one
      // routed, one without a wallet and one failing, the summary shows affected 3, escalated 1
      // and one error.
      if (*one) ++escalated;
      continue;
    }
    const std::string lock_id = hex(r.type_v_id);
    const std::string why = one.error().message();
    logger::warn("{}[CASCADE ERROR] continuing lock_id={} error={}", kLogTarget, lock_id, why);
    json::Object e;
    e.set("error", json::Value(why));
    e.set("lock_id", json::Value(lock_id));
    errors.push_back(json::Value(std::move(e)));
  }
  // Taken before errors is moved into the summary; the closing log line still needs the number.
  const std::size_t error_count = errors.size();
  json::Object summary;
  summary.set("affected", json::Value(static_cast<std::uint64_t>(all.size())));
  summary.set("auto_generated", json::Value(true));
  summary.set("errors", json::Value(std::move(errors)));
  summary.set("escalated", json::Value(escalated));
  summary.set("evidence_hash", json::Value(crypto::hex_encode(a.evidence_hash)));
  summary.set("group_id", json::Value(a.group_id));
  summary.set("lock_until", json::Value(now + kCascadeLockSecs));
  summary.set("queued_at", json::Value(now));
  summary.set("reason", json::Value(a.memo));
  // The time in the key gives a declaration made later for the same group its own entry.
  const std::string key = fmt::format("dr:{}:{}", a.group_id, now);
  const std::string text = json::to_string(json::Value(std::move(summary)), json::Order::Sorted);
  TESMIR_TRY(c.staging.write_now<&state::put_pending_drawrequest>(instruments_detail::text_bytes_of(key),
                                                                  instruments_detail::text_bytes_of(text)));
  logger::info("{}[ATTESTOR FAILURE CASCADE] complete group_id={} affected={} escalated={} errors={}", kLogTarget,
               a.group_id, all.size(), escalated, error_count);
  return {};
}

// Refuses whatever the flag says and changes no state; the flag only selects which message is
// returned.
Result<void> apply_bond_slash_cascade(const VerbCtx& c, const BondSlashCascadeAction& a) {
  auto flag = TESMIR_TRY(c.view.meta("bond_slash_cascade_enabled"));
  // Only the exact text "true" counts as set; any other content gets the second message, as does
  // an absent flag.
  if (flag && std::string_view(reinterpret_cast<const char*>(flag->data()), flag->size()) == "true")
    return fail(TesmirError::FeatureNotActive(ErrorText(
        "bond_slash_cascade_enabled is set but no slashing mechanism is implemented. Clear the flag or implement "
        "the mechanism; do not reinstate the record-only handler.")));
  return fail(TesmirError::FeatureNotActive(ErrorText(fmt::format(
      "BondSlashCascade is tombstoned: it recorded a slash that never happened and moved no value. Bond {} amount "
      "{} rejected. Governance may set bond_slash_cascade_enabled once a real slashing mechanism exists.",
      a.tier1_bond_id, a.slash_amount_velkins))));
}

}  // namespace

VerbRows conditional_bindings() {
  // The table is static, so it outlives the call and the returned rows can refer to it.
  static const VerbBinding rows[] = {
      bind<CreateConditionalAction, apply_create_conditional>(),
      bind<AttestConditionalAction, apply_attest_conditional>(),
      bind<EscalateConditionalAction, apply_escalate_conditional>(),
      bind<DeclareAttestorFailureAction, apply_declare_attestor_failure>(),
      bind<BondSlashCascadeAction, apply_bond_slash_cascade>(),
  };
  return rows;
}

}  // namespace tesmir::engine

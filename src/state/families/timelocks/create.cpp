// Time-lock creation: the locked amount leaves the sender's balance in the same action that
// stages the lock holding it, so the value is in exactly one place, the balance or the lock.
// Every field of the action is checked and copied into the lock, folded into its descriptive
// envelope, routed into a side record or refused; a refusal leaves nothing once the bracket
// is rolled back.
#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <numeric>

#include "core/actions/shared.hpp"
#include "core/actions/timelocks.hpp"
#include "core/json/value.hpp"
#include "core/lock_metadata.hpp"
#include "core/result.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/figures.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/pending_records.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/timelocks/family.hpp"
#include "state/families/timelocks/texts.hpp"
#include "state/engine/services.hpp"
#include "state/engine/verb.hpp"
#include "state/families/timelocks/host.hpp"
#include "state/families/timelocks/timelock_helpers.hpp"
#include "state/families/timelocks/verbs.hpp"
#include "state/records/account.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/raw_values.hpp"

namespace tesmir::engine {

namespace {

// The spans and windows below are plain seconds with no leap days: 2'592'000 is 30 days,
// 31'536'000 is 365 days, 315'360'000 is ten years of 365 days and 604'800 is one week.
constexpr std::int64_t kMaxLockSpanSecs = 6'307'200'000;  // 200 years of 365 days
constexpr std::uint64_t kMaxClaimWindowSecs = 6'307'200'000;
constexpr std::uint64_t kDefaultAcceptanceWindowSecs = 2'592'000;
constexpr std::uint64_t kMaxAcceptanceWindowSecs = 31'536'000;
constexpr std::uint64_t kMaxTermSecs = 315'360'000;
constexpr std::uint64_t kMaxNoticeSecs = 31'536'000;
constexpr std::uint32_t kMaxCancellationWindowSecs = 604'800;
// In basis points, so the accepted range runs from 10% to 400%, both ends included.
constexpr std::uint32_t kMinChallengeBps = 1'000, kMaxChallengeBps = 40'000;

// An absent field measures 0 and so passes every cap; presence rules are tested elsewhere.
template <class T>
std::size_t len(const std::optional<T>& v) {
  return v ? v->size() : 0;
}

// The persisted caps, in the order they are tested.
Result<void> check_caps(const TimeLockCreate& a) {
  // Each row pairs the name reported in the error with the measured length and the largest length
  // accepted. When several fields are too long, the earliest row decides which error the sender
  // sees, so reordering rows changes results.
  const struct {
    std::string_view field;
    std::size_t got;
    std::size_t max;
  } caps[] = {
      {"oracle_hint", len(a.oracle_hint), 64},
      {"jurisdiction_hint", len(a.jurisdiction_hint), 64},
      {"governance_proposal_id", len(a.governance_proposal_id), 64},
      {"condition_type", len(a.condition_type), 64},
      {"oracle_pair", len(a.oracle_pair), 64},
      {"oracle_trigger_direction", len(a.oracle_trigger_direction), 64},
      {"linked_instrument_id", len(a.linked_instrument_id), 64},
      {"grantor_axiom_consent_hash", len(a.grantor_axiom_consent_hash), 64},
      {"convert_to", len(a.convert_to), 64},
      {"escalation_wallet", len(a.escalation_wallet), 64},
      {"success_payment_wallet", len(a.success_payment_wallet), 64},
      {"grantor_intent", len(a.grantor_intent), 256},
      {"beneficiary_description", len(a.beneficiary_description), 256},
      {"investment_exclusions", len(a.investment_exclusions), 256},
      {"lock_metadata", len(a.lock_metadata), 2'048},
      {"beneficiary_package", len(a.beneficiary_package), 4'096},
      {"estate_terms", len(a.estate_terms), 4'096},
      {"lock_marker", len(a.lock_marker), 1'024},
  };
  // A length equal to the cap passes: 64 is accepted in oracle_hint, 65 is refused.
  for (const auto& c : caps)
    if (c.got > c.max) return fail(TesmirError::PersistedFieldTooLong(c.field, c.max, c.got));
  // The entry count is tested before the entries, so the loop visits at most five ids.
  if (a.required_hedge_ids) {
    if (a.required_hedge_ids->size() > 5)
      return fail(TesmirError::PersistedListTooLong("required_hedge_ids", 5, a.required_hedge_ids->size()));
    for (const auto& id : *a.required_hedge_ids)
      if (id.size() > 64) return fail(TesmirError::PersistedFieldTooLong("required_hedge_ids entry", 64, id.size()));
  }
  return {};
}

// The three rolling fields stand or fall together. Without auto_renew neither a term nor a notice
// may be given; with it both are required and bounded. The tests run in a fixed order, so an
// action with several mistakes gets the first matching reason: auto_renew with a term of 0 and no
// notice reports ZeroTerm, not the missing notice.
Result<void> check_rolling_terms(const TimeLockCreate& a) {
  using R = RollingTermsRejection;
  const auto no = [](R r) { return fail(TesmirError::RollingTermsInvalid(r)); };
  if (!a.auto_renew) {
    if (a.term_seconds || a.notice_seconds) return no(R::RollingFieldsWithoutAutoRenew);
    return {};
  }
  if (!a.term_seconds) return no(R::AutoRenewWithoutTerm);
  if (*a.term_seconds == 0) return no(R::ZeroTerm);
  if (*a.term_seconds > kMaxTermSecs) return no(R::TermOutOfBounds);
  if (!a.notice_seconds) return no(R::AutoRenewWithoutNotice);
  // One second is the shortest notice accepted and 365 days the longest; a notice is not compared
  // with the term.
  if (*a.notice_seconds < 1 || *a.notice_seconds > kMaxNoticeSecs) return no(R::NoticeOutOfBounds);
  return {};
}

// One JSON signed 64-bit integer, or nothing.
std::optional<std::int64_t> json_i64(ByteView bytes) {
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!v) return std::nullopt;
  if (v->is_i64()) return v->as_i64();
  // An unsigned value is narrowed only when it fits: 9223372036854775807 is returned, while one
  // more yields nothing instead of wrapping to a negative number.
  if (v->is_u64() && v->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->as_u64());
  return std::nullopt;
}

// An account id is the BLAKE3 hash of the public key bytes, so a key is compared by hashing it
// first. build_lock derives recipient_account_id the same way, and the two must agree or the debit
// route would describe a different recipient than the stored lock.
bool is_self(const Bytes& key, const AccountId& sender) {
  return AccountId{crypto::blake3(std::span<const std::uint8_t>(key))} == sender;
}

// Where the locked value can go decides how the funding policy treats the debit.
state::DebitRoute debit_route_for(const TimeLockCreate& a, const AccountId& sender, Timestamp chain_now) {
  // chain_now travels with every ToParty route, next to the label that says why the debit counts
  // as going to someone else. The tests below run from the plainest case down and the first match
  // supplies the label. A new field that can send value elsewhere needs its own test here, because
  // whatever falls through is treated as the sender's own value.
  const auto to_party = [&](std::string_view label) { return state::DebitRoute{state::debit_route::ToParty{label, chain_now}}; };
  if (!is_self(a.recipient, sender)) return to_party("a time lock to another party");
  // Forwarding unclaimed value back to the sender keeps the route open for OwnValue; only a
  // different target makes it a payment to a party.
  if (a.unclaimed_action)
    if (const auto* f = std::get_if<unclaimed_action::ForwardTo>(&*a.unclaimed_action); f && f->value != sender)
      return to_party("a time lock to oneself whose unclaimed value forwards to another party");
  // A single foreign recipient is enough, whatever its share: a split of 9'999 to the sender and 1
  // to someone else is still a debit to a party.
  if (a.split_policy && std::ranges::any_of(a.split_policy->recipients, [&](const auto& r) { return std::get<0>(r) != sender; }))
    return to_party("a time lock to oneself that splits to another party");
  // Either sign of an e-mail lock counts, the recipient hash or the marker class, since the holder
  // of the code need not be the sender.
  if (a.email_recipient_hash || lock::marker_class(a.lock_marker) == LockMarkerClass::Email)
    return to_party("a time lock to oneself that whoever holds its claim code may take");
  // Pointers to the optionals let both guardian keys be examined in one call without copying them.
  const std::optional<Bytes>* guardians[] = {&a.guardian_pubkey, &a.alt_guardian_pubkey};
  if (any_key_names_another_party(guardians, sender))
    return to_party("a time lock to oneself that a guardian, another party, may release");
  // An absent agent_managed reads as false, and an empty executor list counts the same as no list.
  if (a.agent_managed.value_or(false) || (a.backup_executors && !a.backup_executors->empty()))
    return to_party("a time lock to oneself that an executor may withdraw from");
  // The owner account is compared with the sender, but the claimant list and the two wallets count
  // by mere presence, even if they happen to name the sender.
  if (a.authorized_claimants || (a.current_owner_account && *a.current_owner_account != sender) ||
      a.escalation_wallet || a.success_payment_wallet)
    return to_party("a time lock to oneself that names another claimant or payee");
  return state::DebitRoute{state::debit_route::OwnValue{"a time lock whose every destination is oneself"}};
}

// After success a guardian implies that both the interval and the grace days are present.
// apply_create_time_lock relies on this when it dereferences sign_of_life_interval_days without a
// test. Interval days alone, with no guardian, are accepted.
Result<void> check_guardianship(const TimeLockCreate& a) {
  if (a.guardian_pubkey && !a.sign_of_life_interval_days) return fail(TesmirError::GuardianWithoutSignOfLifeInterval());
  const auto grace_and_interval = [&]() -> Result<void> {
    if (!a.sign_of_life_grace_days) return fail(TesmirError::GuardianWithoutGraceDays());
    if (!a.sign_of_life_interval_days) return fail(TesmirError::GraceDaysWithoutInterval());
    return {};
  };
  // Returning from this branch does not skip any rule for guardian_until: a primary guardian, an
  // interval and grace days have all been established by then, which is everything the next branch
  // asks for.
  if (a.alt_guardian_pubkey) {
    if (!a.guardian_pubkey) return fail(TesmirError::AltGuardianWithoutPrimary());
    return grace_and_interval();
  }
  if (a.guardian_until) {
    if (!a.guardian_pubkey) return fail(TesmirError::GuardianUntilWithoutGuardian());
    return grace_and_interval();
  }
  // Reached only when neither an alternate guardian nor an end date was given. A guardian with a
  // 30-day interval and no grace days is refused here.
  if (a.guardian_pubkey && !a.sign_of_life_grace_days) return fail(TesmirError::GuardianWithoutGraceDays());
  if (a.sign_of_life_grace_days && !a.sign_of_life_interval_days) return fail(TesmirError::GraceDaysWithoutInterval());
  return {};
}

// The key a sign-of-life attestation is checked against: the single key the transaction
// was signed with.
Result<Bytes> grantor_key(const VerbCtx& c) {
  // A multi-party signature has no one key to attest with, so any other scheme is refused before a
  // key is looked for. The key carried by the transaction is preferred; otherwise the sender's
  // stored single-signature policy supplies it.
  if (!std::holds_alternative<auth_scheme::SingleSig>(c.tx.auth_scheme))
    return fail(TesmirError::GuardianGrantorNotSingleSig());
  if (c.tx.sender_public_key) return *c.tx.sender_public_key;
  if (const auto* single = std::get_if<auth_policy::SingleSig>(&c.sender.auth_policy)) return single->public_key;
  return fail(TesmirError::GuardianGrantorNotSingleSig());
}

// Builds the record in memory only and refuses nothing, so its caller must have checked the action
// first. Most fields are copied as given; the exceptions are fields fixed at creation, such as the
// Pending status and version 0, defaults filled in for absent options, and values derived here.
records::TimeLockContract build_lock(const VerbCtx& c, const TimeLockCreate& a, const Bytes32& id) {
  records::TimeLockContract l;
  l.id = TxId{id};
  l.sender = c.sender.account_id;
  l.recipient_key = a.recipient;
  l.recipient_account_id = AccountId{crypto::blake3(std::span<const std::uint8_t>(a.recipient))};
  l.amount = a.amount;
  l.unlock_at = a.unlock_at;
  l.created_at = c.site.chain_time;
  l.status = records::timelock_status::Pending{};
  l.memo = a.memo;
  l.lock_version = 0;
  l.cancellation_window_secs = a.cancellation_window_secs;
  // Absent means notify; only an explicit false turns it off.
  l.notify_recipient = a.notify_recipient.value_or(true);
  l.tags = a.tags;
  l.private_ = a.private_.value_or(false);
  l.expiry_policy = a.expiry_policy;
  l.split_policy = a.split_policy;
  l.claim_attempts_max = a.claim_attempts_max;
  l.recurring = a.recurring;
  l.lock_marker = a.lock_marker;
  l.oracle_hint = a.oracle_hint;
  l.jurisdiction_hint = a.jurisdiction_hint;
  l.governance_proposal_id = a.governance_proposal_id;
  l.client_ref = a.client_ref;
  l.transferable = a.transferable;
  l.current_beneficiary = a.current_owner_account;
  l.transfer_history = a.transfer_history.value_or(std::vector<TransferRecord>{});
  l.email_recipient_hash = a.email_recipient_hash;
  l.claim_window_secs = a.claim_window_secs;
  l.unclaimed_action = a.unclaimed_action;
  // Only "M" and "S" are kept. An absent type or any other text is stored as "Y" without a
  // refusal, so "X" becomes "Y".
  l.lock_type = a.lock_type && (*a.lock_type == "M" || *a.lock_type == "S") ? *a.lock_type : std::string("Y");
  l.yield_opt_out = a.yield_opt_out;
  // The stored text is the envelope built from the whole action, not a direct copy of
  // a.lock_metadata. Fields that have no place of their own in the record must be picked up there
  // to be kept.
  l.lock_metadata = LockMetadataV1::from_time_lock(a).to_stored_string();
  l.extension_right = a.extension_right;
  l.max_extensions = a.max_extensions;
  // The default is written into the record, so a lock created without a window holds 2'592'000 and
  // later readers need no default. The claim-window test in apply_create_time_lock uses the same
  // fallback, and the two must stay equal.
  l.maturity_acceptance_window_secs = a.maturity_acceptance_window_secs.value_or(kDefaultAcceptanceWindowSecs);
  l.auto_renew = a.auto_renew;
  l.term_seconds = a.term_seconds;
  l.notice_seconds = a.notice_seconds;
  l.guardian_pubkey = a.guardian_pubkey;
  l.alt_guardian_pubkey = a.alt_guardian_pubkey;
  l.guardian_until = a.guardian_until;
  l.sign_of_life_interval_days = a.sign_of_life_interval_days;
  l.sign_of_life_grace_days = a.sign_of_life_grace_days;
  l.beneficiary_description_hash = a.beneficiary_description_hash;
  l.authorized_claimants = a.authorized_claimants;
  l.backup_executors = a.backup_executors;
  l.executor_threshold = a.executor_threshold;
  l.agent_managed = a.agent_managed;
  l.investable_basis_points = a.investable_basis_points;
  l.succession_group = a.succession_group;
  l.escalation_wallet = a.escalation_wallet;
  l.escalation_lock_seconds = a.escalation_lock_seconds;
  l.success_payment_wallet = a.success_payment_wallet;
  l.success_payment_velkins = a.success_payment_velkins;
  l.retirement_status = a.retirement_status;
  l.retired_basis_points = a.retired_basis_points;
  l.pay_as = a.pay_as;
  l.pay_as_amount_cents = a.pay_as_amount_cents;
  l.pay_as_execution = a.pay_as_execution;
  l.memo_public = a.memo_public;
  l.memo_encrypted = a.memo_encrypted;
  l.estate_terms = a.estate_terms;
  l.challenge_window_bps = a.challenge_window_bps;
  return l;
}

// Looks at the action alone and reads no state, which is why only the length caps are here; every
// rule that needs the chain time or the store waits for apply.
Result<void> preflight_create_time_lock(const TimeLockCreate& a) { return check_caps(a); }

// Works in four stages: checks on the action and current state, the debit, the checks on agents
// and guardians, then the lock and its side records. The order decides which error wins when
// several apply. Refusals after the debit depend on the caller's rollback to give the amount back.
Result<void> apply_create_time_lock(const VerbCtx& c, const TimeLockCreate& a) {
  const Timestamp at = c.site.chain_time, now = c.site.chain_now;
  const LockMarkerClass marker = lock::marker_class(a.lock_marker);
  const bool secret = marker == LockMarkerClass::Email || marker == LockMarkerClass::HashLocked;
  // Null figures mean no exemption.
  const bool exempt = c.figures && c.figures->skip_core_allowlist;
  // A lock claimed by secret is not created while TimeLockClaimWithSecret is disabled, so value is
  // not newly placed behind a verb that governance has switched off.
  if (secret && !exempt) {
    if (TESMIR_TRY(c.view.read<&is_verb_disabled>("TimeLockClaimWithSecret")))
      return fail(verb_disabled_by_governance("TimeLockClaimWithSecret"));
  }
  if (a.estate_terms) {
    auto raw = TESMIR_TRY(c.view.meta("estate_terms_activation_ts"));
    // A missing entry, one that is not an integer and one still in the future all end in the same
    // refusal. Creation at exactly the activation time is accepted.
    const auto activation = raw ? json_i64(*raw) : std::nullopt;
    if (!activation || at < *activation) return fail(TesmirError::EstateTermsNotActivated());
    // Tighter than the 4'096 cap in check_caps: terms of 2'000 bytes pass that cap and are refused
    // here.
    if (a.estate_terms->size() > 1'024) return fail(TesmirError::ExtensionDataTooLarge(1'024));
  }
  if (a.challenge_window_bps && (*a.challenge_window_bps < kMinChallengeBps || *a.challenge_window_bps > kMaxChallengeBps))
    return fail(TesmirError::ChallengeWindowBpsOutOfRange(*a.challenge_window_bps, kMinChallengeBps, kMaxChallengeBps));
  TESMIR_TRY(check_rolling_terms(a));
  if (a.amount == 0) return fail(TesmirError::ZeroAmount());
  if (a.unlock_at < 0) return fail(TesmirError::UnlockTimestampNegative());
  // An e-mail lock may be claimable at once.
  if (a.unlock_at <= at && marker != LockMarkerClass::Email) return fail(TesmirError::UnlockTimestampInPast());
  // The sum is taken in 128 bits because the chain time plus the span is not guaranteed to be
  // tested for 64-bit overflow anywhere else. A lock exactly at the limit is accepted; the 200 in
  // the error is years.
  if (i128{a.unlock_at} > i128{at} + kMaxLockSpanSecs) return fail(TesmirError::LockDurationTooLong(200));
  if (len(a.memo) > 256) return fail(TesmirError::MemoTooLong(256));
  if (a.tags) {
    if (a.tags->size() > 5) return fail(TesmirError::TooManyTags(5));
    for (const auto& t : *a.tags)
      if (t.size() > 32) return fail(TesmirError::TagTooLong(32));
  }
  if (a.cancellation_window_secs && *a.cancellation_window_secs > kMaxCancellationWindowSecs)
    return fail(TesmirError::CancellationWindowTooLong(kMaxCancellationWindowSecs));
  if (a.split_policy) {
    // Shares are basis points and must add up to the whole: 6'000 and 4'000 pass, while 6'000 and
    // 3'999 are refused with 9'999 in the error. An empty list sums to 0 and is refused too.
    const std::uint32_t sum = std::accumulate(a.split_policy->recipients.begin(), a.split_policy->recipients.end(),
                                              std::uint32_t{0}, [](std::uint32_t s, const auto& r) { return s + std::get<1>(r); });
    if (a.split_policy->recipients.empty() || sum != 10'000) return fail(TesmirError::SplitPolicyBasisPointsMismatch(sum));
  }
  if (a.recurring) {
    const std::uint32_t count = std::visit(
        [](const auto& r) -> std::uint32_t {
          // Recurrence kinds without a count member yield 0 and therefore pass the limit; the
          // choice is made at compile time for each variant alternative.
          if constexpr (requires { r.count; }) return r.count;
          else return 0;
        },
        *a.recurring);
    if (count > 1'200) return fail(TesmirError::RecurringCountTooLarge(1'200));
  }
  if (a.maturity_acceptance_window_secs &&
      (*a.maturity_acceptance_window_secs < 1 || *a.maturity_acceptance_window_secs > kMaxAcceptanceWindowSecs))
    return fail(TesmirError::WindowSecondsOutOfRange(*a.maturity_acceptance_window_secs, 1, kMaxAcceptanceWindowSecs));
  // The claim window is measured from a different start under each model, so the same number can
  // pass under one and fail under the other.
  if (a.claim_window_secs) {
    const std::uint64_t claim = *a.claim_window_secs;
    const std::uint64_t w = a.maturity_acceptance_window_secs.value_or(kDefaultAcceptanceWindowSecs);
    if (claim < 1 || claim > kMaxClaimWindowSecs)
      return fail(refuse<TimelocksText::ClaimWindowBounds>(std::to_string(kMaxClaimWindowSecs)));
    if (TESMIR_TRY(c.view.read<&lock_transition_model_active>(now))) {
      // Both windows start at maturity here, so acceptance must last at least as long as claiming.
      // With the default of 2'592'000, a claim window of 2'592'000 passes and one second more is
      // refused.
      if (w < claim) return fail(refuse<TimelocksText::AcceptanceWindowBeforeClaimWindowFromMaturity>());
    } else {
      // Here the claim window starts at creation and d is the time until unlock. It must reach the
      // unlock time and end no later than the acceptance window does: with d = 1'000 and w =
      // 5'000, claim may be 1'000 to 6'000. For an e-mail lock that is already unlocked d is zero
      // or negative, so the first test cannot fail.
      const i128 d = i128{a.unlock_at} - i128{at};
      if (i128{claim} < d) return fail(refuse<TimelocksText::ClaimWindowBeforeUnlock>());
      if (d + i128{w} < i128{claim}) return fail(refuse<TimelocksText::AcceptanceWindowBeforeClaimWindow>());
    }
  }
  // Refused whatever the target; the other expiry policies go into the lock as given.
  if (a.expiry_policy && std::holds_alternative<expiry_policy::RedirectTo>(*a.expiry_policy))
    return fail(refuse<TimelocksText::ExpiryRedirectRefused>());
  if (a.unclaimed_action && !a.claim_window_secs) return fail(refuse<TimelocksText::UnclaimedActionWithoutWindow>());
  if (a.unclaimed_action)
    if (const auto* f = std::get_if<unclaimed_action::ForwardTo>(&*a.unclaimed_action)) {
      // A forward target with no stored account is accepted. Only an account that exists and is
      // already unreleasable is refused, before any value is locked towards it.
      auto target = TESMIR_TRY(c.view.stored_account(f->value));
      if (target && is_unreleasable(*target))
        return fail(refuse<TimelocksText::ForwardTargetUnreleasableAtCreation>(f->value.to_b58()));
    }
  // The route is computed from the same action that build_lock copies, so the funding policy
  // judges the destinations the lock will really hold.
  TESMIR_TRY(
      c.staging.debit_with_funding_policy(c.sender, a.amount, debit_route_for(a, c.sender.account_id, now)));
  // The two must be given together or not at all; either one alone gets this error.
  if (a.pay_as_amount_cents.has_value() != a.pay_as.has_value())
    return fail(TesmirError::PayAsAmountWithoutDenomination());
  if (a.agent_managed.value_or(false) && !a.grantor_axiom_consent_hash)
    return fail(TesmirError::AgentManagedWithoutConsentHash());
  if (a.investable_basis_points && *a.investable_basis_points > 10'000)
    return fail(TesmirError::InvestableBasisPointsOutOfRange(*a.investable_basis_points));
  TESMIR_TRY(check_guardianship(a));
  std::optional<Bytes> grantor;
  // Fetched before anything is staged, so a sender without a single key is refused early. It is
  // filled under the same condition that later moves it into the sign-of-life record.
  if (a.guardian_pubkey) grantor = TESMIR_TRY(grantor_key(c));
  if (a.executor_threshold) {
    // No list counts as zero executors: a threshold of 2 with one executor is refused, as is a
    // threshold of 1 with none, while a threshold of 0 passes.
    const std::size_t available = a.backup_executors ? a.backup_executors->size() : 0;
    if (*a.executor_threshold > available)
      return fail(TesmirError::ExecutorThresholdUnreachable(*a.executor_threshold, available));
  }

  const Bytes32 id = time_lock_id(c.site.tx_id, c.site.action_index);
  records::TimeLockContract l = build_lock(c, a, id);
  // Must run while l is still whole, before it is moved into staging.
  if (TESMIR_TRY(c.view.read<&lock_transition_model_active>(now)))
    TESMIR_TRY(lock::admit_lock_terms(c, l, a.lock_marker, now));
  if (a.convert_to) {
    // The suggestion is advice to wallets; the lock stands without it.
    const std::string& text = *a.convert_to;
    (void)c.staging.write_now<&state::put_convert_to_suggestion>(
        id, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // E-mail and hash-locked markers share this record type. The first marker byte is skipped and
  // the rest is the claim hash, so the copy needs a tail that fits claim_hash. The lock id ties
  // the hash to its lock.
  if (secret) {
    PendingEmailClaimHash h;
    std::copy(a.lock_marker->begin() + 1, a.lock_marker->end(), h.claim_hash.begin());
    h.lock_id = id;
    c.staging.stage_at_end(h);
  }
  TESMIR_TRY(lock::record_swap_rule(c, id, a.lock_marker, now));
  // l is moved from here on; the code below reads only the action and id.
  c.staging.stage_at_end(std::move(l));
  if (a.guardian_pubkey) {
    std::uint64_t interval = 0;
    // Days become seconds with an overflow test, as does the sum below. An interval of 30 days
    // gives 2'592'000, and next_due is the creation time plus that; a wrapped value would make the
    // first attestation due at a wrong time.
    if (__builtin_mul_overflow(*a.sign_of_life_interval_days, std::uint64_t{86'400}, &interval))
      return fail(overflow("sign-of-life interval days to seconds"));
    std::uint64_t next_due = 0;
    if (__builtin_add_overflow(as_record_time(at), interval, &next_due)) return fail(overflow("sign-of-life next_due"));
    PendingSignOfLife s;
    s.key = crypto::hex_encode(id);
    s.record.lock_id = s.key;
    s.record.grantor_pubkey = std::move(*grantor);
    s.record.guardian_pubkey = a.guardian_pubkey;
    s.record.alt_guardian_pubkey = a.alt_guardian_pubkey;
    s.record.interval_days = *a.sign_of_life_interval_days;
    s.record.grace_days = a.sign_of_life_grace_days.value_or(0);
    s.record.guardian_until = a.guardian_until;
    // Creation counts as the first attestation, so the grantor has one full interval before the
    // next is due.
    s.record.last_attestation = as_record_time(at);
    s.record.next_due = next_due;
    s.record.status = records::SignOfLifeStatus::Active;
    s.record.responsible = "Grantor";
    s.record.beneficiary_description_hash = a.beneficiary_description_hash;
    s.record.created_at = as_record_time(at);
    c.staging.stage_at_end(std::move(s));
  }
  return {};
}

}  // namespace

// The first action reuses the transaction id itself; later ones hash the id followed by the index,
// so several locks in one transaction get different ids. Stored locks and their side records are
// keyed by this value, so the derivation must not change.
Bytes32 time_lock_id(const TxId& tx_id, std::uint32_t action_index) {
  if (action_index == 0) return tx_id.bytes;
  // Written out byte by byte, lowest first, so the hash does not depend on the machine's byte
  // order: index 258 becomes 2, 1, 0, 0.
  const std::uint8_t le[4] = {static_cast<std::uint8_t>(action_index), static_cast<std::uint8_t>(action_index >> 8),
                              static_cast<std::uint8_t>(action_index >> 16),
                              static_cast<std::uint8_t>(action_index >> 24)};
  crypto::Blake3Hasher h;
  h.update(tx_id.bytes).update(le);
  return h.finalize();
}

VerbRows timelock_create_bindings() {
  // Static storage keeps the row alive after the function returns.
  static const VerbBinding rows[] = {bind<TimeLockCreate, preflight_create_time_lock, apply_create_time_lock>()};
  return rows;
}

}  // namespace tesmir::engine

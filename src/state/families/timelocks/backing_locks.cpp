#include "state/families/timelocks/backing_locks.hpp"

#include <fmt/core.h>

#include <limits>

#include "core/error.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/engine/pending_records.hpp"
#include "state/engine/verb.hpp"
#include "state/families/timelocks/texts.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine {

namespace {

TesmirError deadline_out_of_range() {
  return TesmirError::Storage(refusal_message<TimelocksText::BondLockDeadlineOutOfRange>());
}

// `base + window`, refused when it leaves the signed range or the window is 2^63 or more.
Result<Timestamp> checked_window_end(Timestamp base, std::uint64_t window) {
  if (window > static_cast<std::uint64_t>(std::numeric_limits<Timestamp>::max())) return fail(deadline_out_of_range());
  Timestamp end = 0;
  if (__builtin_add_overflow(base, static_cast<Timestamp>(window), &end)) return fail(deadline_out_of_range());
  return end;
}

}  // namespace

Result<std::optional<records::TimeLockContract>> backing_lock(const state::StateDb& db, const Staging* staging,
                                                              const Bytes32& id) {
  if (staging) return View(db, *staging).get<records::TimeLockContract>(id);
  return state::get_timelock(db, id);
}

Result<Balance> signal_publisher_deposit(const state::StateDb& db) {
  // A claimed value that cannot be read is refused by the reader, never taken as unclaimed.
  auto v = TESMIR_TRY(db.read_reserved_slot_value(kSignalDepositSlot, kSignalDepositPurpose));
  if (!v) return kDefaultSignalDeposit;
  if (!signal_deposit_in_range(*v)) return fail(refuse<TimelocksText::SignalDepositOutOfRange>(std::to_string(*v)));
  return Balance{*v};
}

bool is_plain_self_lock(const records::TimeLockContract& l) {
  namespace tf = transfer_flag;
  const bool absent_terms =
      !l.claim_policy && !l.beneficiary_anchor_commitment && !l.org_identifier && !l.expiry_policy &&
      !l.split_policy && !l.claim_attempts_max && !l.recurring && !l.lock_marker && !l.transfer_policy &&
      !l.earliest_transfer_date && !l.email_recipient_hash && !l.unclaimed_action && !l.condition_description &&
      !l.condition_expiry && !l.condition_oracle && !l.condition_precision && !l.condition_status &&
      !l.condition_attestation_id && !l.condition_dispute_window_secs && !l.max_extensions && !l.extensions_used &&
      !l.term_seconds && !l.notice_seconds && !l.guardian_pubkey && !l.alt_guardian_pubkey && !l.guardian_until &&
      !l.sign_of_life_interval_days && !l.sign_of_life_grace_days && !l.beneficiary_description_hash &&
      !l.authorized_claimants && !l.backup_executors && !l.executor_threshold && !l.investable_basis_points &&
      !l.succession_group && !l.escalation_wallet && !l.escalation_lock_seconds && !l.success_payment_wallet &&
      !l.success_payment_velkins && !l.retirement_status && !l.retired_basis_points && !l.pay_as &&
      !l.pay_as_amount_cents && !l.pay_as_execution && !l.conditional_ref && !l.estate_terms &&
      !l.challenge_window_bps;
  if (!absent_terms) return false;
  if (l.lock_version != 0 || l.condition_disputed || l.auto_renew) return false;
  if (l.transferable && std::holds_alternative<tf::Restricted>(*l.transferable)) return false;
  if (l.lock_type && *l.lock_type != "Y" && *l.lock_type != "S") return false;
  if (l.recipient_binding && *l.recipient_binding != records::RecipientBinding::AccountBound) return false;
  if (l.extension_right.value_or(false) || l.agent_managed.value_or(false)) return false;
  return true;
}

Result<LockReleaseState> lock_release_state(const records::TimeLockContract& l, Timestamp t) {
  TesmirError remembered = TesmirError::TimeLockIrrevocable();
  if (l.cancellation_window_secs) {
    const Timestamp end = TESMIR_TRY(checked_window_end(l.created_at, *l.cancellation_window_secs));
    if (t <= end) return LockReleaseState::Cancellable;
    remembered = TesmirError::CancellationWindowExpired();
  }
  if (t < l.unlock_at) return fail(std::move(remembered));
  if (l.claim_window_secs) {
    // The claim window counts from creation, as the lock's own claim does.
    const Timestamp end = TESMIR_TRY(checked_window_end(l.created_at, *l.claim_window_secs));
    if (t <= end) return LockReleaseState::Releasable;
    return fail(TesmirError::ClaimWindowExpired());
  }
  if (l.maturity_acceptance_window_secs) {
    const Timestamp end = TESMIR_TRY(checked_window_end(l.unlock_at, *l.maturity_acceptance_window_secs));
    if (t <= end) return LockReleaseState::Releasable;
    return fail(TesmirError::MaturityAcceptanceWindowExpired());
  }
  return LockReleaseState::Releasable;
}

Result<void> check_publisher_deposit_lock(const records::TimeLockContract& l, const Bytes32& lookup_id,
                                          const AccountId& publisher, Balance deposit, Timestamp horizon,
                                          Timestamp now) {
  if (l.id.bytes != lookup_id)
    return fail(TesmirError::Storage(ErrorText(fmt::format(
        "signal state {}: timelock record does not match its lookup id", crypto::hex_encode(lookup_id)))));
  if (!std::holds_alternative<records::timelock_status::Pending>(l.status))
    return fail(refuse<TimelocksText::SignalLockNotPending>());
  const AccountId claimant{crypto::blake3(std::span<const std::uint8_t>(l.recipient_key))};
  if (l.sender != publisher || l.recipient_account_id != publisher || claimant != publisher ||
      (l.current_beneficiary && *l.current_beneficiary != publisher))
    return fail(refuse<TimelocksText::SignalLockNotSelf>());
  // Extension rights can only lengthen a deposit; every other term must be plain.
  records::TimeLockContract copy = l;
  copy.extension_right.reset();
  copy.max_extensions.reset();
  copy.extensions_used.reset();
  if (!is_plain_self_lock(copy)) return fail(refuse<TimelocksText::SignalLockNotPlain>());
  if (l.amount < deposit)
    return fail(refuse<TimelocksText::SignalLockBelowDeposit>(to_decimal(l.amount), to_decimal(deposit)));
  if (l.unlock_at < horizon)
    return fail(refuse<TimelocksText::SignalLockBeforeHorizon>(std::to_string(l.unlock_at), std::to_string(horizon)));
  auto state = lock_release_state(l, now);
  if (!state) {
    const ErrorKind k = state.error().kind();
    if (k == ErrorKind::TimeLockIrrevocable || k == ErrorKind::CancellationWindowExpired) return {};
    return fail(state.error());
  }
  if (*state == LockReleaseState::Cancellable) return fail(refuse<TimelocksText::SignalLockCancellable>());
  return fail(refuse<TimelocksText::SignalLockReleasable>());
}

}  // namespace tesmir::engine

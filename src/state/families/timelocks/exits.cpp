// The direct exits of a lock: the recipient's claim, the funder's cancellation and the
// funder's reclaim of a lock nobody claimed in time. Before the lock transition model each
// exit first swaps the stored status atomically and only then moves the value, so a lock can
// pay out once however its exits interleave; under the model the host plans and executes
// the exit.

#include <limits>

#include "core/actions/timelocks.hpp"
#include "core/result.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/log.hpp"
#include "state/engine/services.hpp"
#include "state/engine/verb.hpp"
#include "state/families/timelocks/family.hpp"
#include "state/families/timelocks/host.hpp"
#include "state/families/timelocks/timelock_helpers.hpp"
#include "state/records/account.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine {

namespace {

using lock::StatusSwap;

AccountId claimant_of(const records::TimeLockContract& l) {
  return AccountId{crypto::blake3(std::span<const std::uint8_t>(l.recipient_key))};
}

bool pending_or_listed(const records::TimeLockContract& l) {
  return std::holds_alternative<st::Pending>(l.status) || std::holds_alternative<st::ForSale>(l.status);
}

// `created_at + window`, past the range of a time for no stored value.
i128 wide_window_end(Timestamp from, std::uint64_t window) { return i128{from} + i128{window}; }

// What the exit pays: the amount less the velkin the escort takes back.
Result<Balance> exit_payout(const VerbCtx& c, const records::TimeLockContract& l) {
  const Balance owed = TESMIR_TRY(lock::settle_escort_at_terminal_event(c, l));
  return l.amount > owed ? l.amount - owed : 0;
}

VerbResult credit_sender(const VerbCtx& c, Balance amount, std::string_view operation) {
  c.sender.balance = TESMIR_TRY(credited(c.sender.balance, amount, operation));
  return {};
}

VerbResult settle(const VerbCtx& c, records::TimeLockContract l, records::TimeLockStatus status) {
  l.status = std::move(status);
  c.staging.first_use<SettledLocks>(l.id.bytes);
  c.staging.stage_at_end(std::move(l));
  return {};
}

VerbResult apply_claim(const VerbCtx& c, const TimeLockClaim& a) {
  const Bytes32& id = a.lock_id.id.bytes;
  if (TESMIR_TRY(hosted(c, id))) return lock::apply_lock_transition(c, id, lock::RequestKind::OrdinaryClaim);
  records::TimeLockContract l = TESMIR_TRY(read_lock(c, id));
  const Timestamp now = c.site.chain_now, at = c.site.chain_time;
  if (l.claim_policy && l.lock_version != 0) return fail(TesmirError::LockRequiresClaimsFramework());
  if (!pending_or_listed(l)) return fail(TesmirError::TimeLockAlreadyClaimed());
  if (now < l.unlock_at) return fail(TesmirError::TimeLockNotMatured(l.unlock_at));
  if (l.claim_window_secs) {
    if (i128{now} > wide_window_end(l.created_at, *l.claim_window_secs)) return fail(TesmirError::ClaimWindowExpired());
  } else if (l.maturity_acceptance_window_secs &&
             i128{now} > wide_window_end(l.unlock_at, *l.maturity_acceptance_window_secs)) {
    return fail(TesmirError::MaturityAcceptanceWindowExpired());
  }
  if (claimant_of(l) != c.sender.account_id) return fail(TesmirError::AuthPolicyViolation());
  if (!TESMIR_TRY(lock::swap_lock_status(c.staging, id, StatusSwap::Claim, at, Timestamp{0})))
    return fail(TesmirError::TimeLockAlreadyClaimed());
  const Balance payout = TESMIR_TRY(exit_payout(c, l));
  TESMIR_TRY(credit_sender(c, payout, "timelock claim balance addition"));
  return settle(c, std::move(l), st::Claimed{at});
}

VerbResult apply_cancel(const VerbCtx& c, const CancelTimeLock& a) {
  const Bytes32& id = a.lock_id.id.bytes;
  if (TESMIR_TRY(hosted(c, id))) return lock::apply_lock_transition(c, id, lock::RequestKind::Cancel);
  records::TimeLockContract l = TESMIR_TRY(read_lock(c, id));
  const Timestamp now = c.site.chain_now, at = c.site.chain_time;
  if (l.sender != c.sender.account_id) return fail(TesmirError::CancelNotBySender());
  if (!pending_or_listed(l)) return fail(TesmirError::InvalidClaimStateTransition());
  if (l.auto_renew && l.notice_seconds) {
    // Notice moves no value: the lock sweep releases the lock to its funder at release_at.
    constexpr std::uint64_t kLargest = std::numeric_limits<std::int64_t>::max();
    Timestamp release_at = 0;
    if (__builtin_add_overflow(at, static_cast<std::int64_t>(std::min(*l.notice_seconds, kLargest)), &release_at))
      return fail(overflow("timelock cancel notice release_at"));
    if (!TESMIR_TRY(lock::swap_lock_status(c.staging, id, StatusSwap::CancelNotice, at, release_at)))
      return fail(TesmirError::InvalidClaimStateTransition());
    return settle(c, std::move(l), st::CancelNoticeGiven{at, release_at});
  }
  if (l.auto_renew) {
    logger::warn("{}auto_renew lock has no notice_seconds; cancelling immediately rather than leaving it with no exit "
                 "lock_id={}",
                 kLogTarget, crypto::hex_encode(id));
  } else {
    if (!l.cancellation_window_secs) return fail(TesmirError::TimeLockIrrevocable());
    if (i128{now} > wide_window_end(l.created_at, *l.cancellation_window_secs))
      return fail(TesmirError::CancellationWindowExpired());
  }
  if (!TESMIR_TRY(lock::swap_lock_status(c.staging, id, StatusSwap::Cancel, at, Timestamp{0})))
    return fail(TesmirError::InvalidClaimStateTransition());
  const Balance payout = TESMIR_TRY(exit_payout(c, l));
  TESMIR_TRY(credit_sender(c, payout, "timelock cancel balance addition"));
  return settle(c, std::move(l), st::Cancelled{at});
}

VerbResult apply_reclaim(const VerbCtx& c, const ReclaimExpiredLock& a) {
  const Bytes32& id = a.lock_id.id.bytes;
  if (TESMIR_TRY(hosted(c, id))) return lock::apply_lock_transition(c, id, lock::RequestKind::FunderReclaim);
  records::TimeLockContract l = TESMIR_TRY(read_lock(c, id));
  const Timestamp now = c.site.chain_now, at = c.site.chain_time;
  if (l.sender != c.sender.account_id) return fail(TesmirError::ReclaimNotBySender());
  if (!std::holds_alternative<st::Pending>(l.status)) return fail(TesmirError::TimeLockAlreadyClaimed());
  if (now < l.unlock_at) return fail(TesmirError::TimeLockNotMatured(l.unlock_at));
  if (!l.claim_window_secs) return fail(TesmirError::NoClaimWindow());
  if (i128{now} <= wide_window_end(l.created_at, *l.claim_window_secs))
    return fail(TesmirError::ClaimWindowNotExpired());

  AccountId destination = l.sender;
  if (l.unclaimed_action)
    if (const auto* f = std::get_if<unclaimed_action::ForwardTo>(&*l.unclaimed_action)) destination = f->value;
  const bool forwards = destination != c.sender.account_id;
  std::optional<records::Account> target;
  if (forwards) {
    target = TESMIR_TRY(c.view.stored_account(destination));
    if (!target) return fail(TesmirError::UnknownAccount(ErrorText(destination.to_b58())));
  }
  if (!TESMIR_TRY(lock::swap_lock_status(c.staging, id, StatusSwap::Revert, at, Timestamp{0})))
    return fail(TesmirError::TimeLockAlreadyClaimed());
  if (forwards && is_unreleasable(*target)) {
    // The funder is the lock's only remaining exit; value credited to the target could never leave.
    logger::warn("{}ForwardTo target is UNRELEASABLE at reclaim: paying the funder instead, which is this lock's only "
                 "remaining exit lock_id={} target={}",
                 kLogTarget, crypto::hex_encode(id), destination.to_b58());
    const Balance payout = TESMIR_TRY(exit_payout(c, l));
    TESMIR_TRY(credit_sender(c, payout, "timelock forward fallback addition"));
  } else if (forwards) {
    const Balance paid = TESMIR_TRY(exit_payout(c, l));
    // Read again after the escort's own credit, which may have staged this account.
    auto fresh = TESMIR_TRY(c.view.stored_account(destination));
    if (!fresh) return fail(TesmirError::UnknownAccount(ErrorText(destination.to_b58())));
    fresh->balance = TESMIR_TRY(credited(fresh->balance, paid, "timelock forward amount addition"));
    c.staging.stage_account_at_end(std::move(*fresh));
  } else {
    const Balance payout = TESMIR_TRY(exit_payout(c, l));
    TESMIR_TRY(credit_sender(c, payout, "timelock revert amount addition"));
  }
  return settle(c, std::move(l), st::Reverted{at});
}

}  // namespace

VerbRows timelock_exit_bindings() {
  static const VerbBinding rows[] = {
      bind<TimeLockClaim, apply_claim>(),
      bind<CancelTimeLock, apply_cancel>(),
      bind<ReclaimExpiredLock, apply_reclaim>(),
  };
  return rows;
}

}  // namespace tesmir::engine

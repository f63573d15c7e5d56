// A lock's row changes only from the exact record its exit was planned from, and value
// leaves a lock only after that change is stored: a lock already moved by an earlier action
// of the transaction is a lost race, refused as if it were in the wrong state, and credits
// nothing.
#include "state/families/timelocks/host.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "core/reserved_slots.hpp"
#include "core/result.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/log.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/families/timelocks/texts.hpp"
#include "state/families/timelocks/timelock_helpers.hpp"
#include "state/engine/services.hpp"
#include "state/pool_accounts.hpp"
#include "state/records/account.hpp"
#include "state/records/timelocks/lock_terms.hpp"
#include "state/records/timelocks/timelock_status_text.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine::lock {

namespace {

constexpr std::string_view kExecutorConsentPrefix = "executor_consent:v1:";

bool reached(const state::ReservedSlotRead& slot, Timestamp t) {
  return slot.state == state::ReservedSlotRead::State::Value && t >= 0 && static_cast<std::uint64_t>(t) >= slot.value;
}

std::uint64_t le64_at(ByteView b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}
u128 le128_at(ByteView b, std::size_t at) { return u128{le64_at(b, at)} | (u128{le64_at(b, at + 8)} << 64); }

Result<Balance> checked_credit(Balance balance, Balance amount, std::string_view operation) {
  Balance sum = 0;
  if (__builtin_add_overflow(balance, amount, &sum)) return fail(overflow(operation));
  return sum;
}

// The route bits of a lock's exits, with the verb each belongs to.
struct Route {
  std::uint16_t bit;
  std::string_view verb;
};
constexpr Route kRoutes[] = {{0x01, "TimeLockClaim"},  {0x02, "TimeLockClaimWithSecret"}, {0x04, "CancelTimeLock"},
                             {0x08, "ReclaimExpiredLock"}, {0x10, "GuardianClaim"}, {0x20, "CancelExecutorWithdraw"}};

}  // namespace

VerbResult refuse_settled(const VerbCtx& c, const Bytes32& lock_id) {
  if (c.staging.used<SettledLocks>(lock_id)) return fail(TesmirError::TimeLockAlreadyClaimed());
  // A claim ceremony step stages the lock without touching the stored row, which still reads
  // Pending: an exit here would pay out a lock the ceremony holds.
  namespace st = records::timelock_status;
  if (const auto* staged = c.staging.pending_if<records::TimeLockContract>())
    for (const records::TimeLockContract& l : *staged)
      if (l.id.bytes == lock_id &&
          (std::holds_alternative<st::Ambiguous>(l.status) || std::holds_alternative<st::ClaimOpen>(l.status) ||
           std::holds_alternative<st::ClaimCommitted>(l.status) ||
           std::holds_alternative<st::ClaimRevealed>(l.status) ||
           std::holds_alternative<st::ClaimChallenged>(l.status)))
        return fail(TesmirError::InvalidClaimStateTransition());
  return {};
}

TesmirError lock_not_found(const Bytes32& lock_id) {
  return TesmirError::TimeLockNotFound(refusal_message<TimelocksText::LockIdText>(crypto::hex_encode(lock_id)));
}

Result<records::TimeLockContract> current_lock(const VerbCtx& c, const Bytes32& lock_id) {
  auto l = TESMIR_TRY(c.view.get<records::TimeLockContract>(lock_id));
  if (!l) return fail(lock_not_found(lock_id));
  return std::move(*l);
}

// ---------------------------------------------------------------- the model's readers

Result<LockModel> lock_model_at(const state::StateDb& db, Timestamp t) {
  auto latch = TESMIR_TRY(lock_model_activated_at(db));
  if (latch) {
    if (*latch >= 0 && t >= 0 && t >= *latch) return LockModel::TransitionV1;
  } else {
    auto slot = TESMIR_TRY(reserved::lock_transition_model.read(db));
    if (reached(slot, t)) return LockModel::TransitionV1;
  }
  // The escort-return slot is read through its claim; a claim or value present but unreadable
  // is simply not reached, and a store that cannot read them is its error (the lock model
  // would be another on this node alone).
  const state::StoreFaultMark mark;
  auto escort = reserved::escort_return_activation.read(db);
  if (!escort && mark.moved()) return fail(std::move(escort.error()));
  if (escort && reached(*escort, t)) return LockModel::EscortReturn;
  return LockModel::Legacy;
}

Result<LockTransitionView> lock_transition_view(const state::StateDb& db, const records::TimeLockContract& lock) {
  auto terms = TESMIR_TRY(admitted_lock_terms(db, lock.id.bytes));
  const LockModel model = TESMIR_TRY(lock_model_at(db, lock.created_at));
  return project_lock_view(lock, terms && terms->kind == 2, model);
}

std::string executor_consent_key(const Bytes32& lock_id) {
  return std::string(kExecutorConsentPrefix) + crypto::hex_encode(lock_id);
}

Result<std::optional<ExecutorConsent>> executor_consent(const state::StateDb& db, const Bytes32& lock_id) {
  const std::string key = executor_consent_key(lock_id);
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return std::optional<ExecutorConsent>{};
  if (raw->size() != 48)
    return fail(TesmirError::Storage(
        ErrorText(fmt::format("{}: unreadable executor consent state ({} bytes)", key, raw->size()))));
  const ByteView b(*raw);
  return std::optional<ExecutorConsent>(ExecutorConsent{le64_at(b, 0), le64_at(b, 8), le128_at(b, 16), le128_at(b, 32)});
}

// ---------------------------------------------------------------- the model's writers

VerbResult admit_lock_terms(const VerbCtx& c, const records::TimeLockContract& lock,
                            const std::optional<Bytes>& marker, Timestamp now) {
  const auto refused = [](LockTermsRefusal r) {
    return fail(refuse<TimelocksText::LockTermsRefusedAtAdmission>(lock_terms_refusal_name(r)));
  };
  // Only the faucet path stamps an escort; a creator that brings one forges it.
  if (marker_class(marker) == LockMarkerClass::Escorted) return refused(LockTermsRefusal::ForgedEscortMarker);
  const LockMarkerClass cls = marker_class(lock.lock_marker);
  if (cls == LockMarkerClass::Escorted && lock.amount == 0) return refused(LockTermsRefusal::EscortUnderfunded);
  if (lock.auto_renew && (!lock.term_seconds || *lock.term_seconds == 0))
    return refused(LockTermsRefusal::RollingWithoutTerm);
  if (lock.auto_renew && !lock.notice_seconds) return refused(LockTermsRefusal::RollingWithoutNotice);
  const bool secret = cls == LockMarkerClass::Email || cls == LockMarkerClass::HashLocked;
  if (secret && !lock.claim_window_secs) return refused(LockTermsRefusal::SecretMarkerWithoutWindow);

  std::uint16_t offered = 0x01 | 0x08;
  if (secret) offered |= 0x02;
  if (lock.auto_renew || lock.cancellation_window_secs) offered |= 0x04;
  if (lock.guardian_pubkey || lock.alt_guardian_pubkey) offered |= 0x10;
  if (lock.lock_type && *lock.lock_type == "M") offered |= 0x20;
  std::uint16_t admitted = 0;
  for (const Route& r : kRoutes) {
    if (!(offered & r.bit)) continue;
    if (!TESMIR_TRY(c.view.read<&is_verb_disabled>(r.verb))) admitted |= r.bit;
  }

  const std::string key = records::lock_terms_key(lock.id.bytes);
  if (TESMIR_TRY(c.view.meta(key))) return fail(refuse<TimelocksText::LockTermsAlreadyExist>(key));
  const records::AdmittedLockTerms terms{1, 2, admitted, as_record_time(now)};
  return c.staging.put_meta_bytes_now(key, wire::encode(terms));
}

VerbResult record_swap_rule(const VerbCtx& c, const Bytes32& lock_id, const std::optional<Bytes>& marker,
                            Timestamp now) {
  if (marker_class(marker) != LockMarkerClass::HashLocked) return {};
  auto slot = TESMIR_TRY(reserved::swap_preimage_v2.read(c.view));
  if (!reached(slot, now)) return {};
  return c.staging.put_meta_bytes_now(std::string(kSwapRulePrefix) + crypto::hex_encode(lock_id), Bytes{2});
}

// ---------------------------------------------------------------- refusal wording

TesmirError refusal_error(RequestKind request, const TransitionRefusal& r, const records::TimeLockContract& lock) {
  using K = RequestKind;
  const auto dec = [](auto v) { return std::to_string(v); };
  switch (r.code) {
    case 0:
    case 1:
      switch (request) {
        case K::List: return refuse<TimelocksText::LockListNotPending>(records::status_text(lock.status));
        case K::Buy: return refuse<TimelocksText::LockBuyNotForSale>(records::status_text(lock.status));
        case K::Extend: return refuse<TimelocksText::LockNotActive>();
        case K::Cancel: return TesmirError::InvalidClaimStateTransition();
        case K::ExecutorCancel: return TesmirError::CancelExecutorWithdrawNotPending();
        default: return TesmirError::TimeLockAlreadyClaimed();
      }
    case 2: return refuse<TimelocksText::LockTermsCannotSettle>(lock_terms_refusal_name(r.terms));
    case 3:
      if (request == K::ExecutorSubmit) return TesmirError::ExecutorWithdrawNotMatured();
      return TesmirError::TimeLockNotMatured(r.time);
    case 4: return refuse<TimelocksText::RollingLockNoMaturity>();
    case 5: return refuse<TimelocksText::HashLockedLock>();
    case 6:
    case 7: return TesmirError::InvalidClaimSecret();
    case 8: return TesmirError::LockRequiresClaimsFramework();
    case 9:
      switch (request) {
        case K::FunderReclaim: return TesmirError::ReclaimNotBySender();
        case K::List: return refuse<TimelocksText::ListNotRecipientKeyOwner>();
        case K::Cancel:
        case K::ExecutorCancel: return TesmirError::CancelNotBySender();
        default: return TesmirError::AuthPolicyViolation();
      }
    case 10: return TesmirError::AuthPolicyViolation();
    case 11: return TesmirError::ClaimWindowExpired();
    case 12: return TesmirError::ClaimWindowNotExpired();
    case 13: return TesmirError::NoClaimWindow();
    case 14: return TesmirError::MaturityAcceptanceWindowExpired();
    case 15: return TesmirError::CancellationWindowExpired();
    case 16: return TesmirError::TimeLockIrrevocable();
    case 17: return TesmirError::TimeLockNotTransferable(ErrorText(r.text));
    case 18:
      return TesmirError::TimeLockNotTransferable(refusal_message<TimelocksText::LockNotTransferableUntil>(dec(r.time)));
    case 19: return refuse<TimelocksText::ListingLapsed>();
    case 20: return refuse<TimelocksText::SelfPurchase>();
    case 21: return refuse<TimelocksText::AskPriceZero>();
    case 22: return refuse<TimelocksText::ExtensionLeavesNoWindow>(dec(r.time), dec(r.time_b));
    case 23:
      if (request == K::FunderReclaim) return TesmirError::ClaimWindowNotExpired();
      return refuse<TimelocksText::NotDueUntil>(dec(r.time));
    case 24: return refuse<TimelocksText::NoDispositionStated>();
    case 25: return TesmirError::ExecutorWithdrawZeroAmount(ErrorText(crypto::hex_encode(lock.id.bytes)));
    case 26: return TesmirError::NotTypeMlock();
    case 27: return TesmirError::ExecutorWithdrawNoCap(ErrorText(crypto::hex_encode(lock.id.bytes)));
    case 28: return TesmirError::LockMetadataNull();
    case 29:
      return TesmirError::ExecutorWithdrawExceedsCap(r.amount, r.remaining, lock.investable_basis_points.value_or(0),
                                                     lock.amount);
    case 30: return TesmirError::ExecutorWithdrawNotMatured();
    case 31: return refuse<TimelocksText::EscortVelkinNotWithdrawable>();
    default: return overflow(r.text);
  }
}

// ---------------------------------------------------------------- destinations

std::expected<ProvenSettlement, ProofFailure> prove_settlement_destinations(const state::StateDb& db,
                                                                           const records::TimeLockContract& lock,
                                                                           const LockSettlementPlan& plan,
                                                                           const std::optional<AccountId>& proven) {
  const auto failure = [](TesmirError e, bool refused) { return std::unexpected(ProofFailure{std::move(e), refused}); };
  ProvenSettlement out;
  for (Leg leg : plan.legs) {
    if (proven && leg.destination == *proven) {
      out.legs.push_back(leg);
      continue;
    }
    auto account = db.get_account(leg.destination);
    if (!account) return failure(std::move(account.error()), false);
    std::optional<std::string> why;
    if (!*account) why = fmt::format("destination {} has no account", leg.destination.to_b58());
    else if (state::is_unreleasable_destination(**account))
      why = fmt::format("destination {} is unreleasable", leg.destination.to_b58());
    if (why) {
      if (!leg.forward_at_reclaim) return failure(TesmirError::UnknownAccount(ErrorText(*why)), true);
      logger::warn("{}forward target unreleasable at reclaim: paying the funder instead lock_id={} reason={}",
                   kHostLogTarget, crypto::hex_encode(lock.id.bytes), *why);
      leg.destination = lock.sender;
    }
    out.legs.push_back(leg);
  }
  if (plan.escort_held == 0) return out;
  auto escort = settle_escorted_velkin(db, lock);
  if (!escort) return failure(std::move(escort.error()), false);
  switch (escort->kind) {
    case EscortPlan::Kind::Refused: return failure(*escort->refusal, true);
    case EscortPlan::Kind::NotEscorted:
      return failure(TesmirError::Storage(ErrorText(fmt::format(
                         "lock {} planned an escort return but carries no escort marker", crypto::hex_encode(lock.id.bytes)))),
                     false);
    default: out.escort = std::move(*escort); return out;
  }
}

records::TimeLockContract next_lock_record(const records::TimeLockContract& lock, const LockSettlementPlan& plan,
                                           Timestamp at) {
  namespace st = records::timelock_status;
  records::TimeLockContract next = lock;
  const NextLockState& n = plan.next;
  bool keeps_amount = false;
  switch (n.state) {
    case NextState::Claimed: next.status = st::Claimed{at}; keeps_amount = true; break;
    case NextState::Reverted: next.status = st::Reverted{at}; keeps_amount = true; break;
    case NextState::Cancelled: next.status = st::Cancelled{n.cancelled_at}; keeps_amount = true; break;
    case NextState::CancelNotice: next.status = st::CancelNoticeGiven{n.cancelled_at, n.release_at}; break;
    case NextState::ForSale: next.status = st::ForSale{n.ask_price, n.listed_at}; break;
    case NextState::Pending: next.status = st::Pending{}; break;
    case NextState::Unchanged: break;
    case NextState::PendingExecutor: next.status = st::PendingExecutor{at, n.finalize_at}; break;
    case NextState::ExecutorWithdrawn: next.status = st::ExecutorWithdrawn{at}; keeps_amount = true; break;
  }
  // A terminal record keeps the amount it paid out.
  if (!keeps_amount) next.amount = plan.kept;
  if (plan.new_unlock_at) next.unlock_at = *plan.new_unlock_at;
  if (plan.new_recipient) next.recipient_account_id = *plan.new_recipient;
  return next;
}

VerbResult credit_proven_legs(const VerbCtx& c, const ProvenSettlement& proven, records::Account* sender) {
  for (const Leg& leg : proven.legs) {
    if (sender && leg.destination == sender->account_id) {
      sender->balance = TESMIR_TRY(checked_credit(sender->balance, leg.amount, "lock settlement signer credit"));
      continue;
    }
    auto account = TESMIR_TRY(c.view.stored_account(leg.destination));
    if (!account) return fail(TesmirError::Storage(refusal_message<TimelocksText::ProvenDestinationVanished>()));
    if (state::is_unreleasable_destination(*account))
      return fail(refuse<TimelocksText::SettlementDestinationUnreleasable>(leg.destination.to_b58()));
    account->balance = TESMIR_TRY(checked_credit(account->balance, leg.amount, "lock settlement credit"));
    c.staging.stage_account_at_end(std::move(*account));
  }
  if (proven.escort) TESMIR_TRY(release_escorted_residue(c, *proven.escort));
  return {};
}

// ---------------------------------------------------------------- execution

namespace {

// The compare-and-swap of a lock row against the bytes a caller planned from.
state::AtomicTransform swap_from(Bytes expected, Bytes next) {
  return [expected = std::move(expected), next = std::move(next)](ByteView stored) {
    if (!std::ranges::equal(stored, expected)) return state::AtomicRewrite::no_longer_applicable();
    return state::AtomicRewrite::rewrite(next);
  };
}

}  // namespace

VerbResult execute_lock_transition(const VerbCtx& c, const records::TimeLockContract& lock,
                                   const LockSettlementPlan& plan, const ProvenSettlement& proven, Timestamp at,
                                   bool credit_sender, const std::optional<Bytes>& new_recipient_key,
                                   const TesmirError& lost_race) {
  records::TimeLockContract next = next_lock_record(lock, plan, at);
  if (new_recipient_key) next.recipient_key = *new_recipient_key;
  const bool swapped = TESMIR_TRY(c.staging.write_now<&state::transition_timelock>(
      lock.id.bytes, swap_from(records::encode_timelock_contract(lock), records::encode_timelock_contract(next)),
      std::span<const state::AtomicDelta>{}));
  if (!swapped) return fail(lost_race);
  TESMIR_TRY(credit_proven_legs(c, proven, credit_sender ? &c.sender : nullptr));
  c.staging.first_use<SettledLocks>(lock.id.bytes);
  c.staging.stage_at_end(std::move(next));
  return {};
}

Result<bool> execute_swept_lock_transition(const SweepHandle& s, const records::TimeLockContract& lock,
                                           const LockSettlementPlan& plan, const ProvenSettlement& proven,
                                           Timestamp at) {
  const records::TimeLockContract next = next_lock_record(lock, plan, at);
  std::vector<state::AtomicDelta> credits;
  credits.reserve(proven.legs.size());
  for (const Leg& leg : proven.legs) {
    if (leg.amount >= (u128{1} << 127)) return fail(overflow("sweep credit"));
    credits.push_back({leg.destination, static_cast<i128>(leg.amount)});
  }
  const bool swapped = TESMIR_TRY(s.write_now<&state::transition_timelock>(
      lock.id.bytes, swap_from(records::encode_timelock_contract(lock), records::encode_timelock_contract(next)),
      credits));
  if (swapped && proven.escort) TESMIR_TRY(release_escorted_residue(s, *proven.escort));
  return swapped;
}

VerbResult apply_lock_transition(const VerbCtx& c, const Bytes32& lock_id, RequestKind kind, Balance ask_price) {
  const records::TimeLockContract lock = TESMIR_TRY(current_lock(c, lock_id));
  TransitionRequest request = TransitionRequest::by(kind, c.sender.account_id);
  request.amount = ask_price;
  const LockTransitionView view = TESMIR_TRY(c.view.read<&lock_transition_view>(lock));
  auto plan = plan_lock_transition(view, request, c.site.chain_now, c.site.chain_time);
  if (!plan) return fail(refusal_error(kind, plan.error(), lock));
  auto proven = c.view.read<&prove_settlement_destinations>(lock, *plan, c.sender.account_id);
  if (!proven) return fail(std::move(proven.error().error));
  TransitionRefusal moved;
  moved.code = 1;
  const TesmirError lost_race = refusal_error(kind, moved, lock);
  TESMIR_TRY(execute_lock_transition(c, lock, *plan, *proven, c.site.chain_time, true, std::nullopt, lost_race));
  logger::info("{}timelock {} completed (M2) lock_id={}", kHostLogTarget, request_name(kind),
               crypto::hex_encode(lock_id));
  return {};
}

// ---------------------------------------------------------------- the older arms' swap

Result<bool> swap_lock_status(Staging& staging, const Bytes32& lock_id, StatusSwap swap, Timestamp at,
                              Timestamp release_at) {
  using state::ByteView;
  namespace st = records::timelock_status;
  auto transform = [&](ByteView stored) {
    auto lock = records::decode_timelock_contract(stored);
    if (!lock) return state::AtomicRewrite::unreadable();
    const bool pending = std::holds_alternative<st::Pending>(lock->status);
    const bool listed = std::holds_alternative<st::ForSale>(lock->status);
    const bool strict = swap == StatusSwap::Revert || swap == StatusSwap::SecretClaim;
    if (!(pending || (listed && !strict))) return state::AtomicRewrite::no_longer_applicable();
    switch (swap) {
      case StatusSwap::Claim:
      case StatusSwap::SecretClaim: lock->status = st::Claimed{at}; break;
      case StatusSwap::Cancel: lock->status = st::Cancelled{at}; break;
      case StatusSwap::CancelNotice: lock->status = st::CancelNoticeGiven{at, release_at}; break;
      case StatusSwap::Revert: lock->status = st::Reverted{at}; break;
    }
    return state::AtomicRewrite::rewrite(records::encode_timelock_contract(*lock));
  };
  return staging.write_now<&state::transition_timelock>(lock_id, state::AtomicTransform(transform),
                                                        std::span<const state::AtomicDelta>{});
}

}  // namespace tesmir::engine::lock

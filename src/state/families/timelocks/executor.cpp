// The sealed executor of an agent-managed lock ("M") may take value out of it up to the
// grantor's ceiling: the withdrawal waits a day as PendingExecutor, during which the owner
// may veto it, and the sweep pays it afterwards. Before maturity it needs the owner's signed
// consent. An older-regime consent names only the lock, the destination and the amount, so
// each such signature is accepted once: its BLAKE3 is recorded, and the same bytes never
// authorise a second withdrawal (a fresh signature over the same message still does).
#include "state/families/timelocks/executor.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/actions/timelocks.hpp"
#include "core/result.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "state/db.hpp"
#include "state/engine/figures.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/log.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/timelocks/family.hpp"
#include "state/families/timelocks/texts.hpp"
#include "state/engine/services.hpp"
#include "state/engine/verb.hpp"
#include "state/families/timelocks/extend.hpp"
#include "state/families/timelocks/host.hpp"
#include "state/families/timelocks/timelock_helpers.hpp"
#include "state/records/account.hpp"
#include "state/records/timelocks/lock_extension.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/timelocks/lock_side.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine {

namespace {

constexpr std::string_view kConsentV1Used = "executor_consent_v1_used:";
constexpr std::int64_t kFinalizeDelay = 86'400;

Result<std::string> read_meta_text(const state::StateDb& db, std::string_view key) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return std::string();
  return std::string(raw->begin(), raw->end());
}

bool verify_mldsa(const Bytes& key, const Bytes32& digest, const Bytes& sig) {
  return key.size() == 1312 && sig.size() == 2420 && crypto::mldsa44::verify(key, digest, sig);
}

}  // namespace

Bytes32 executor_withdraw_consent_digest(const Bytes32& root, const Bytes32& lock_id, const AccountId& destination,
                                         std::uint64_t amount) {
  const Bytes v[] = {owned_bytes(lock_id), owned_bytes(destination.bytes), le64(amount)};
  return typed_message_digest(root, "executor_withdraw_consent", v);
}

Bytes32 executor_withdraw_consent_digest_v2(const Bytes32& root, const Bytes32& lock_id, const AccountId& destination,
                                            std::uint64_t amount, std::uint64_t nonce, std::uint64_t expiry_day,
                                            std::uint64_t epoch) {
  const Bytes v[] = {owned_bytes(lock_id), owned_bytes(destination.bytes), le64(amount), le64(nonce),
                     le64(expiry_day), le64(epoch)};
  return typed_message_digest(root, "executor_withdraw_consent_v2", v);
}

bool verify_executor_consent(const Bytes32& root, Timestamp now, const Bytes32& lock_id, const AccountId& destination,
                             std::uint64_t amount, std::uint64_t nonce, std::uint64_t epoch, const Bytes& owner_key,
                             const Bytes& signature) {
  const std::uint64_t day = static_cast<std::uint64_t>(std::max<Timestamp>(now, 0)) / 86'400;
  for (std::uint64_t expiry : {day, day + 1})
    if (verify_mldsa(owner_key, executor_withdraw_consent_digest_v2(root, lock_id, destination, amount, nonce, expiry, epoch),
               signature))
      return true;
  return false;
}

VerbResult put_executor_consent(Staging& staging, const Bytes32& lock_id, const lock::ExecutorConsent& c) {
  Bytes v = le64(c.consent_nonce);
  const Bytes e = le64(c.consent_epoch);
  v.insert(v.end(), e.begin(), e.end());
  for (u128 x : {c.ceiling, c.withdrawn}) {
    const Bytes lo = le64(static_cast<std::uint64_t>(x)), hi = le64(static_cast<std::uint64_t>(x >> 64));
    v.insert(v.end(), lo.begin(), lo.end());
    v.insert(v.end(), hi.begin(), hi.end());
  }
  return staging.put_meta_bytes_now(lock::executor_consent_key(lock_id), v);
}

namespace {

// The sealed executor: its wallet sends and its key text is named. That its wallet receives is
// checked later, once the lock and the owner's consent have been judged.
VerbResult check_executor(const VerbCtx& c, const ExecutorWithdraw& a) {
  const std::string wallet = TESMIR_TRY(c.view.read<&read_meta_text>("kerta_executor_wallet"));
  if (wallet.empty() || wallet != c.sender.account_id.to_b58()) return fail(TesmirError::ExecutorSenderMismatch());
  const std::string key = TESMIR_TRY(c.view.read<&read_meta_text>("kerta_executor_pubkey"));
  if (key.empty() || key != a.executor_pubkey) return fail(TesmirError::ExecutorPubkeyMismatch());
  return {};
}

// Three submissions in the last day, on any lock, whatever became of them. The index reads only
// that day's records; the whole-tree walk is the reference it is checked against.
Result<bool> rate_window_full(const VerbCtx& c, Timestamp now) {
  const auto at = static_cast<std::uint64_t>(now);
  if (c.figures && c.figures->sweep_full_walks) {
    const auto walked = TESMIR_TRY(c.view.read<&state::iter_executor_withdrawals>(at));
    return walked >= 3;
  }
  TESMIR_TRY(c.staging.write_now<&state::ensure_executor_rate_index>());
  const auto in_window = TESMIR_TRY(c.view.read<&state::executor_withdrawals_in_rate_window>(at));
  return in_window >= 3;
}

Balance ceiling_of(const records::TimeLockContract& l) {
  if (!l.investable_basis_points) return 0;
  u128 product = 0;
  if (__builtin_mul_overflow(l.amount, u128{*l.investable_basis_points}, &product)) product = ~u128{0};
  return product / 10'000;
}

Result<Bytes> owner_key(const VerbCtx& c, const records::TimeLockContract& l) {
  auto owner = TESMIR_TRY(c.view.stored_account(l.sender));
  if (!owner) return fail(TesmirError::Other(engine::refusal_message<engine::TimelocksText::LockOwnerAccountNotFound>()));
  const auto* single = std::get_if<auth_policy::SingleSig>(&owner->auth_policy);
  if (!single) return fail(TesmirError::Other(engine::refusal_message<engine::TimelocksText::OwnerConsentNeedsSingleSig>()));
  return single->public_key;
}

VerbResult withdraw_before_model(const VerbCtx& c, const ExecutorWithdraw& a) {
  const Bytes32& id = a.lock_id.id.bytes;
  records::TimeLockContract l = TESMIR_TRY(read_lock(c, id));
  if (!l.lock_type || *l.lock_type != "M") return fail(TesmirError::NotTypeMlock());
  TESMIR_TRY(check_executor(c, a));
  if (!std::holds_alternative<st::Pending>(l.status)) return fail(TesmirError::TimeLockAlreadyClaimed());
  const std::string hex = crypto::hex_encode(id);
  if (a.amount_velkins == 0) return fail(TesmirError::ExecutorWithdrawZeroAmount(ErrorText(hex)));
  if (!l.investable_basis_points) return fail(TesmirError::ExecutorWithdrawNoCap(ErrorText(hex)));
  const Balance ceiling = ceiling_of(l);
  if (Balance{a.amount_velkins} > ceiling)
    return fail(TesmirError::ExecutorWithdrawExceedsCap(a.amount_velkins, ceiling, *l.investable_basis_points, l.amount));
  const Timestamp now = c.site.chain_now, at = c.site.chain_time;
  std::optional<std::string> consent_used_key;
  if (now < l.unlock_at) {
    if (!a.owner_consent_signature) return fail(TesmirError::ExecutorWithdrawNotMatured());
    const Bytes key = TESMIR_TRY(owner_key(c, l));
    const Bytes32 root = TESMIR_TRY(c.view.read<&genesis_params_root>());
    const Bytes32 digest = executor_withdraw_consent_digest(root, id, a.destination, a.amount_velkins);
    if (!verify_mldsa(key, digest, *a.owner_consent_signature)) return fail(TesmirError::ExecutorOwnerConsentInvalid());
    // The message carries no nonce: these exact signature bytes authorise one withdrawal.
    consent_used_key = std::string(kConsentV1Used) + crypto::hex_encode(crypto::blake3(*a.owner_consent_signature));
    if (TESMIR_TRY(c.view.meta(*consent_used_key))) return fail(TesmirError::ExecutorOwnerConsentInvalid());
  }
  if (!l.lock_metadata) return fail(TesmirError::LockMetadataNull());
  const auto executor_wallet = TESMIR_TRY(c.view.read<&read_meta_text>("kerta_executor_wallet"));
  if (executor_wallet != a.destination.to_b58()) return fail(TesmirError::ExecutorWalletMismatch());
  if (TESMIR_TRY(rate_window_full(c, now))) return fail(TesmirError::ExecutorWithdrawRateLimited());

  if (consent_used_key) TESMIR_TRY(c.staging.put_meta_bytes_now(*consent_used_key, Bytes{1}));
  Timestamp finalize = 0;
  if (__builtin_add_overflow(at, kFinalizeDelay, &finalize))
    return fail(TesmirError::ArithmeticOverflow(engine::refusal_message<engine::TimelocksText::FinalizeAt>()));
  l.status = st::PendingExecutor{at, finalize};
  records::ExecutorWithdrawalRecord r{hex, a.destination.to_b58(), a.amount_velkins, at, finalize, "PendingExecutor"};
  TESMIR_TRY(c.staging.write_now<&state::put_executor_withdrawal>(text_view(hex), r));
  logger::info("{}ExecutorWithdraw submitted — PendingExecutor until finalize_at lock_id={} amount_qv={} lock_total_qv={} "
               "finalize_at={}",
               kLogTarget, hex, a.amount_velkins / 1'000'000, fmt::to_string(l.amount / 1'000'000), finalize);
  c.staging.first_use<SettledLocks>(id);
  c.staging.stage_at_end(std::move(l));
  return {};
}

// The lock's executor budget: its stored record, or a fresh one whose ceiling is fixed now.
Result<lock::ExecutorConsent> budget_of(const VerbCtx& c, const records::TimeLockContract& l) {
  if (auto stored = TESMIR_TRY(c.view.read<&lock::executor_consent>(l.id.bytes))) return *stored;
  lock::ExecutorConsent fresh;
  fresh.ceiling = ceiling_of(l);
  return fresh;
}

// Under the model the exit is planned: the planner judges the lock, the remaining budget and
// the consent; the budget and its nonce are kept per lock, so a version-2 consent is spent by
// the withdrawal it authorised.
VerbResult withdraw_under_model(const VerbCtx& c, const ExecutorWithdraw& a) {
  const Bytes32& id = a.lock_id.id.bytes;
  const records::TimeLockContract l = TESMIR_TRY(read_lock(c, id));
  if (!l.lock_type || *l.lock_type != "M") return fail(TesmirError::NotTypeMlock());
  TESMIR_TRY(check_executor(c, a));
  const auto executor_wallet = TESMIR_TRY(c.view.read<&read_meta_text>("kerta_executor_wallet"));
  if (executor_wallet != a.destination.to_b58()) return fail(TesmirError::ExecutorWalletMismatch());
  const lock::LockTransitionView view = TESMIR_TRY(c.view.read<&lock::lock_transition_view>(l));
  const std::string hex = crypto::hex_encode(id);
  if (!l.investable_basis_points) {
    const auto consent = TESMIR_TRY(c.view.read<&lock::executor_consent>(id));
    if (!consent) return fail(TesmirError::ExecutorWithdrawNoCap(ErrorText(hex)));
  }
  lock::ExecutorConsent budget = TESMIR_TRY(budget_of(c, l));
  const Timestamp now = c.site.chain_now, at = c.site.chain_time;

  bool consent = false;
  if (a.owner_consent_signature) {
    const Bytes key = TESMIR_TRY(owner_key(c, l));
    const Bytes32 root = TESMIR_TRY(c.view.read<&genesis_params_root>());
    consent = verify_executor_consent(root, now, id, a.destination, a.amount_velkins, budget.consent_nonce,
                                      budget.consent_epoch, key, *a.owner_consent_signature);
  }
  lock::TransitionRequest request = lock::TransitionRequest::by(lock::RequestKind::ExecutorSubmit, c.sender.account_id);
  request.amount = a.amount_velkins;
  request.ceiling = budget.ceiling;
  request.withdrawn = budget.withdrawn;
  request.consent = consent;
  auto plan = lock::plan_lock_transition(view, request, now, at);
  if (!plan) {
    if (a.owner_consent_signature && plan.error().code == 30) return fail(TesmirError::ExecutorOwnerConsentInvalid());
    return fail(lock::refusal_error(lock::RequestKind::ExecutorSubmit, plan.error(), l));
  }
  if (TESMIR_TRY(rate_window_full(c, now))) return fail(TesmirError::ExecutorWithdrawRateLimited());

  if (consent && __builtin_add_overflow(budget.consent_nonce, std::uint64_t{1}, &budget.consent_nonce))
    return fail(TesmirError::ArithmeticOverflow(engine::refusal_message<engine::TimelocksText::ConsentNonce>()));
  if (__builtin_add_overflow(budget.withdrawn, Balance{a.amount_velkins}, &budget.withdrawn))
    return fail(TesmirError::ArithmeticOverflow(engine::refusal_message<engine::TimelocksText::ExecutorBudget>()));
  TESMIR_TRY(put_executor_consent(c.staging, id, budget));
  if (plan->next.state != lock::NextState::PendingExecutor)
    return fail(TesmirError::Storage(engine::refusal_message<engine::TimelocksText::ExecutorPlannedAnotherStatus>()));
  TESMIR_TRY(lock::execute_lock_transition(c, l, *plan, lock::ProvenSettlement{}, at, false, std::nullopt,
                                           TesmirError::TimeLockAlreadyClaimed()));
  const Timestamp finalize = plan->next.finalize_at;
  records::ExecutorWithdrawalRecord r{hex, a.destination.to_b58(), a.amount_velkins, at, finalize, "PendingExecutor"};
  TESMIR_TRY(c.staging.write_now<&state::put_executor_withdrawal>(text_view(hex), r));
  logger::info("{}ExecutorWithdraw submitted (M2) lock_id={} amount_velkins={} finalize_at={} nonce={} used={} ceiling={}",
               kHostLogTarget, hex, a.amount_velkins, finalize, budget.consent_nonce, fmt::to_string(budget.withdrawn),
               fmt::to_string(budget.ceiling));
  return {};
}

VerbResult cancel_under_model(const VerbCtx& c, const CancelExecutorWithdraw& a) {
  const Bytes32& id = a.lock_id.id.bytes;
  const records::TimeLockContract l = TESMIR_TRY(read_lock(c, id));
  const lock::LockTransitionView view = TESMIR_TRY(c.view.read<&lock::lock_transition_view>(l));
  auto plan = lock::plan_lock_transition(
      view, lock::TransitionRequest::by(lock::RequestKind::ExecutorCancel, c.sender.account_id), c.site.chain_now,
      c.site.chain_time);
  if (!plan) return fail(lock::refusal_error(lock::RequestKind::ExecutorCancel, plan.error(), l));
  const std::string hex = crypto::hex_encode(id);
  const std::optional<records::ExecutorWithdrawalRecord> record =
      TESMIR_TRY(c.view.read<&state::get_executor_withdrawal>(text_view(hex)));
  const Balance pending = record && record->status == "PendingExecutor" ? Balance{record->amount_velkins} : 0;
  lock::ExecutorConsent budget = TESMIR_TRY(budget_of(c, l));
  budget.withdrawn = budget.withdrawn > pending ? budget.withdrawn - pending : 0;
  if (__builtin_add_overflow(budget.consent_epoch, std::uint64_t{1}, &budget.consent_epoch))
    return fail(TesmirError::ArithmeticOverflow(engine::refusal_message<engine::TimelocksText::ConsentEpoch>()));
  TESMIR_TRY(put_executor_consent(c.staging, id, budget));
  TESMIR_TRY(lock::execute_lock_transition(c, l, *plan, lock::ProvenSettlement{}, c.site.chain_time, false,
                                           std::nullopt, TesmirError::CancelExecutorWithdrawNotPending()));
  if (record) {
    records::ExecutorWithdrawalRecord w = *record;
    w.status = "Cancelled";
    TESMIR_TRY(c.staging.write_now<&state::put_executor_withdrawal>(text_view(hex), w));
  }
  return {};
}

VerbResult apply_executor_withdraw(const VerbCtx& c, const ExecutorWithdraw& a) {
  TESMIR_TRY(lock::refuse_settled(c, a.lock_id.id.bytes));
  if (TESMIR_TRY(c.view.read<&lock_transition_model_active>(c.site.chain_now))) return withdraw_under_model(c, a);
  return withdraw_before_model(c, a);
}

VerbResult apply_cancel_executor_withdraw(const VerbCtx& c, const CancelExecutorWithdraw& a) {
  const Bytes32& id = a.lock_id.id.bytes;
  if (TESMIR_TRY(c.view.read<&lock_transition_model_active>(c.site.chain_now))) {
    TESMIR_TRY(lock::refuse_settled(c, id));
    return cancel_under_model(c, a);
  }
  records::TimeLockContract l = TESMIR_TRY(read_lock(c, id));
  if (!std::holds_alternative<st::PendingExecutor>(l.status)) return fail(TesmirError::CancelExecutorWithdrawNotPending());
  if (l.sender != c.sender.account_id) return fail(TesmirError::CancelNotBySender());
  l.status = st::Pending{};
  const std::string hex = crypto::hex_encode(id);
  // A record that does not decode does not stop the veto: the lock is what holds the value. A
  // record the store cannot read is its error: passed over, the withdrawal would stay pending
  // on this node alone.
  const state::StoreFaultMark mark;
  auto r = c.view.read<&state::get_executor_withdrawal>(text_view(hex));
  if (!r && mark.moved()) return fail(std::move(r.error()));
  if (r && *r) {
    records::ExecutorWithdrawalRecord w = **r;
    w.status = "Cancelled";
    TESMIR_TRY(c.staging.write_now<&state::put_executor_withdrawal>(text_view(hex), w));
  }
  logger::info("{}CancelExecutorWithdraw — owner vetoed pending executor withdrawal lock_id={}", kLogTarget, hex);
  c.staging.stage_at_end(std::move(l));
  return {};
}

}  // namespace

VerbRows timelock_executor_bindings() {
  static const VerbBinding rows[] = {
      bind<ExecutorWithdraw, apply_executor_withdraw>(),
      bind<CancelExecutorWithdraw, apply_cancel_executor_withdraw>(),
  };
  return rows;
}

}  // namespace tesmir::engine

// The sealed executor of an agent-managed lock ("M") may take value out of it up to the
// grantor's ceiling: the withdrawal waits a day as PendingExecutor, during which the owner
// may veto it, and the sweep pays it afterwards. Before maturity it needs the owner's signed
// consent. An older-regime consent names only the lock, the destination and the amount, so
// each such signature is accepted once: its BLAKE3 is recorded, and the same bytes never
// authorise a second withdrawal (a fresh signature over the same message still does).
#include "state/engine/verbs/timelock_executor.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <limits>

#include "core/actions/claims_registry_oracle.hpp"
#include "core/result.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "state/db.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/log.hpp"
#include "state/engine/verb.hpp"
#include "state/engine/verbs/timelock_extend.hpp"
#include "state/engine/verbs/timelock_host.hpp"
#include "state/records/account.hpp"
#include "state/records/lock_extension.hpp"
#include "state/records/timelock.hpp"
#include "state/stores/lock_side.hpp"
#include "state/stores/timelocks.hpp"

namespace tesmir::engine {

namespace {
namespace st = records::timelock_status;
using state::ByteView;

constexpr std::string_view kConsentV1Used = "executor_consent_v1_used:";
constexpr std::int64_t kFinalizeDelay = 86'400;

Bytes le64(std::uint64_t v) {
  Bytes b(8);
  for (std::size_t i = 0; i < 8; ++i, v >>= 8) b[i] = static_cast<std::uint8_t>(v);
  return b;
}
Bytes of(const Bytes32& b) { return Bytes(b.begin(), b.end()); }
ByteView text_view(const std::string& s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

Bytes32 params_root(const state::StateDb& db) {
  Bytes32 root{};
  if (auto raw = db.get_meta("genesis_params_root"); raw && *raw && (*raw)->size() == 32)
    std::copy((*raw)->begin(), (*raw)->end(), root.begin());
  return root;
}

Result<std::string> meta_text(const state::StateDb& db, std::string_view key) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return std::string();
  return std::string(raw->begin(), raw->end());
}

bool verify(const Bytes& key, const Bytes32& digest, const Bytes& sig) {
  return key.size() == 1312 && sig.size() == 2420 && crypto::mldsa44::verify(key, digest, sig);
}

}  // namespace

Bytes32 executor_withdraw_consent_digest(const Bytes32& root, const Bytes32& lock_id, const AccountId& destination,
                                         std::uint64_t amount) {
  const Bytes v[] = {of(lock_id), of(destination.bytes), le64(amount)};
  return typed_message_digest(root, "executor_withdraw_consent", v);
}

Bytes32 executor_withdraw_consent_digest_v2(const Bytes32& root, const Bytes32& lock_id, const AccountId& destination,
                                            std::uint64_t amount, std::uint64_t nonce, std::uint64_t expiry_day,
                                            std::uint64_t epoch) {
  const Bytes v[] = {of(lock_id), of(destination.bytes), le64(amount), le64(nonce), le64(expiry_day), le64(epoch)};
  return typed_message_digest(root, "executor_withdraw_consent_v2", v);
}

bool verify_executor_consent(const Bytes32& root, Timestamp now, const Bytes32& lock_id, const AccountId& destination,
                             std::uint64_t amount, std::uint64_t nonce, std::uint64_t epoch, const Bytes& owner_key,
                             const Bytes& signature) {
  const std::uint64_t day = static_cast<std::uint64_t>(std::max<Timestamp>(now, 0)) / 86'400;
  for (std::uint64_t expiry : {day, day + 1})
    if (verify(owner_key, executor_withdraw_consent_digest_v2(root, lock_id, destination, amount, nonce, expiry, epoch),
               signature))
      return true;
  return false;
}

VerbResult put_executor_consent(state::StateDb& db, const Bytes32& lock_id, const lock::ExecutorConsent& c) {
  Bytes v = le64(c.consent_nonce);
  const Bytes e = le64(c.consent_epoch);
  v.insert(v.end(), e.begin(), e.end());
  for (u128 x : {c.ceiling, c.withdrawn}) {
    const Bytes lo = le64(static_cast<std::uint64_t>(x)), hi = le64(static_cast<std::uint64_t>(x >> 64));
    v.insert(v.end(), lo.begin(), lo.end());
    v.insert(v.end(), hi.begin(), hi.end());
  }
  return db.put_meta(lock::executor_consent_key(lock_id), v);
}

namespace {

Result<records::TimeLockContract> read_lock(const VerbCtx& c, const Bytes32& id) {
  auto stored = TESMIR_TRY(state::get_timelock(c.db, id));
  if (!stored) return fail(lock::lock_not_found(id));
  return std::move(*stored);
}

// The sealed executor: its wallet sends and its key text is named. That its wallet receives is
// checked later, once the lock and the owner's consent have been judged.
VerbResult check_executor(const VerbCtx& c, const ExecutorWithdraw& a) {
  const std::string wallet = TESMIR_TRY(meta_text(c.db, "kerta_executor_wallet"));
  if (wallet.empty() || wallet != c.sender.account_id.to_b58()) return fail(TesmirError::ExecutorSenderMismatch());
  const std::string key = TESMIR_TRY(meta_text(c.db, "kerta_executor_pubkey"));
  if (key.empty() || key != a.executor_pubkey) return fail(TesmirError::ExecutorPubkeyMismatch());
  return {};
}

Balance ceiling_of(const records::TimeLockContract& l) {
  if (!l.investable_basis_points) return 0;
  u128 product = 0;
  if (__builtin_mul_overflow(l.amount, u128{*l.investable_basis_points}, &product)) product = ~u128{0};
  return product / 10'000;
}

Result<Bytes> owner_key(const VerbCtx& c, const records::TimeLockContract& l) {
  auto owner = TESMIR_TRY(c.db.get_account(l.sender));
  if (!owner) return fail(TesmirError::Other(ErrorText("lock owner account not found")));
  const auto* single = std::get_if<auth_policy::SingleSig>(&owner->auth_policy);
  if (!single) return fail(TesmirError::Other(ErrorText("owner consent requires SingleSig auth policy")));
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
    const Bytes32 digest = executor_withdraw_consent_digest(params_root(c.db), id, a.destination, a.amount_velkins);
    if (!verify(key, digest, *a.owner_consent_signature)) return fail(TesmirError::ExecutorOwnerConsentInvalid());
    // The message carries no nonce: these exact signature bytes authorise one withdrawal.
    consent_used_key = std::string(kConsentV1Used) + crypto::hex_encode(crypto::blake3(*a.owner_consent_signature));
    if (TESMIR_TRY(c.db.get_meta(*consent_used_key))) return fail(TesmirError::ExecutorOwnerConsentInvalid());
  }
  if (!l.lock_metadata) return fail(TesmirError::LockMetadataNull());
  if (TESMIR_TRY(meta_text(c.db, "kerta_executor_wallet")) != a.destination.to_b58())
    return fail(TesmirError::ExecutorWalletMismatch());
  if (TESMIR_TRY(state::iter_executor_withdrawals(c.db, static_cast<std::uint64_t>(now))) >= 3)
    return fail(TesmirError::ExecutorWithdrawRateLimited());

  state::StateDb& db = lock::writable(c);
  if (consent_used_key) TESMIR_TRY(db.put_meta(*consent_used_key, Bytes{1}));
  Timestamp finalize = 0;
  if (__builtin_add_overflow(at, kFinalizeDelay, &finalize)) return fail(TesmirError::ArithmeticOverflow(ErrorText("finalize_at")));
  l.status = st::PendingExecutor{at, finalize};
  records::ExecutorWithdrawalRecord r{hex, a.destination.to_b58(), a.amount_velkins, at, finalize, "PendingExecutor"};
  TESMIR_TRY(state::put_executor_withdrawal(db, text_view(hex), r));
  spdlog::info("{}ExecutorWithdraw submitted — PendingExecutor until finalize_at lock_id={} amount_qv={} lock_total_qv={} "
               "finalize_at={}",
               kLogTarget, hex, a.amount_velkins / 1'000'000, fmt::to_string(l.amount / 1'000'000), finalize);
  c.staging.first_use(Staging::Seen::SettledLock, id);
  c.staging.stage(std::move(l));
  return {};
}

VerbResult apply_executor_withdraw(const VerbCtx& c, const ExecutorWithdraw& a) {
  TESMIR_TRY(lock::refuse_settled(c, a.lock_id.id.bytes));
  if (TESMIR_TRY(lock_transition_model_active(c.db, c.site.chain_now)))
    return fail(TesmirError::FeatureNotActive(ErrorText("ExecutorWithdraw under the lock transition model is not available on this node yet")));
  return withdraw_before_model(c, a);
}

VerbResult apply_cancel_executor_withdraw(const VerbCtx& c, const CancelExecutorWithdraw& a) {
  const Bytes32& id = a.lock_id.id.bytes;
  if (TESMIR_TRY(lock_transition_model_active(c.db, c.site.chain_now)))
    return fail(TesmirError::FeatureNotActive(
        ErrorText("CancelExecutorWithdraw under the lock transition model is not available on this node yet")));
  records::TimeLockContract l = TESMIR_TRY(read_lock(c, id));
  if (!std::holds_alternative<st::PendingExecutor>(l.status)) return fail(TesmirError::CancelExecutorWithdrawNotPending());
  if (l.sender != c.sender.account_id) return fail(TesmirError::CancelNotBySender());
  l.status = st::Pending{};
  const std::string hex = crypto::hex_encode(id);
  // An unreadable record does not stop the veto: the lock is what holds the value.
  if (auto r = state::get_executor_withdrawal(c.db, text_view(hex)); r && *r) {
    records::ExecutorWithdrawalRecord w = **r;
    w.status = "Cancelled";
    TESMIR_TRY(state::put_executor_withdrawal(lock::writable(c), text_view(hex), w));
  }
  spdlog::info("{}CancelExecutorWithdraw — owner vetoed pending executor withdrawal lock_id={}", kLogTarget, hex);
  c.staging.stage(std::move(l));
  return {};
}

}  // namespace

VerbRows timelock_executor_bindings() {
  static const VerbBinding rows[] = {
      bind<ExecutorWithdraw, nullptr, apply_executor_withdraw>(),
      bind<CancelExecutorWithdraw, nullptr, apply_cancel_executor_withdraw>(),
  };
  return rows;
}

}  // namespace tesmir::engine

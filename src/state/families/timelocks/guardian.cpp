// A lock with a guardian asks its grantor for a sign of life every interval; once a sign is
// overdue past the grace period the guardian may take the lock. Eligibility is derived from
// the record's own times and the chain clock, never from the status a node-local sweep last
// stored, so every node decides the same. Each lock's record changes at most once per
// transaction, and every refusal comes before the first write.
#include <fmt/core.h>

#include <limits>

#include "core/actions/timelocks.hpp"
#include "core/result.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/log.hpp"
#include "state/engine/pending_records.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/services.hpp"
#include "state/engine/verb.hpp"
#include "state/families/timelocks/family.hpp"
#include "state/families/timelocks/host.hpp"
#include "state/families/timelocks/timelock_helpers.hpp"
#include "state/records/account.hpp"
#include "state/records/timelocks/sign_of_life.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/admission_bands.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine {

namespace {
using records::SignOfLifeRecord;
using records::SignOfLifeStatus;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kMaxU64 : r;
}
std::uint64_t clock_of(Timestamp t) { return t < 0 ? 0 : static_cast<std::uint64_t>(t); }

std::uint64_t grace_end(const SignOfLifeRecord& r) { return sat_add(r.next_due, sat_mul(r.grace_days, 86'400)); }
bool transitioned(const SignOfLifeRecord& r, std::uint64_t now) { return now >= grace_end(r); }

bool matches(const AccountId& who, const std::optional<DilithiumPublicKey>& key) {
  return key && AccountId{crypto::blake3(std::span<const std::uint8_t>(*key))} == who;
}
bool is_grantor(const AccountId& who, const SignOfLifeRecord& r) { return matches(who, r.grantor_pubkey); }

// The record of the lock, once per transaction, as the transaction sees it: a lock created by
// an earlier action of it has its record staged, not stored.
Result<SignOfLifeRecord> open_record(const VerbCtx& c, const std::string& key) {
  // A failed action fails its transaction, so the key may be taken before the checks.
  if (!c.staging.first_use_key(key)) return fail(TesmirError::TimeLockAlreadyClaimed());
  auto r = TESMIR_TRY(c.view.get<PendingSignOfLife>(key));
  if (!r) return fail(TesmirError::SignOfLifeNotConfigured(ErrorText(key)));
  return std::move(r->record);
}

enum class Refresh : std::uint8_t { Attest, Rotate };

// A sign of life asserts the grantor is present now: it must be stamped within the admission
// band of the newest parent it signed over.
VerbResult refresh(const VerbCtx& c, const std::string& key, SignOfLifeRecord& r, Refresh kind) {
  if (r.interval_days == 0) return fail(TesmirError::SignOfLifeIntervalUnset(ErrorText(key)));
  const Timestamp newest = TESMIR_TRY(c.view.read<&state::newest_parent_timestamp>(c.tx));
  const std::uint32_t band = TESMIR_TRY(c.view.read<&state::max_future_skew_seconds>());
  const Timestamp now = c.site.chain_now;
  Timestamp limit = 0;
  if (__builtin_add_overflow(newest, static_cast<Timestamp>(band), &limit)) limit = std::numeric_limits<Timestamp>::max();
  if (now > limit) {
    Timestamp behind = 0;
    if (__builtin_sub_overflow(now, newest, &behind)) behind = std::numeric_limits<Timestamp>::max();
    const std::string text =
        kind == Refresh::Attest
            ? fmt::format("sign-of-life attestation for lock {} is stale: it is being stamped at chain time {}, but the "
                          "newest parent it signed over is dated {}, {} seconds behind the sealed admission band of {}s. "
                          "An attestation asserts the grantor is present NOW, so it must name parents that were current "
                          "when it was signed. Re-sign against the current frontier.",
                          key, now, newest, behind, band)
            : fmt::format("guardian rotation for lock {} is stale: it is being stamped at chain time {}, but the newest "
                          "parent it signed over is dated {}, {} seconds behind the sealed admission band of {}s. A "
                          "rotation resets the sign-of-life fuse, which asserts the grantor is present NOW, so it must "
                          "name parents that were current when it was signed. Re-sign against the current frontier.",
                          key, now, newest, behind, band);
    return fail(TesmirError::Other(ErrorText(text)));
  }
  r.last_attestation = clock_of(now);
  r.next_due = sat_add(clock_of(now), sat_mul(r.interval_days, 86'400));
  r.status = SignOfLifeStatus::Active;
  r.responsible = "Grantor";
  r.grace_ends_at.reset();
  return {};
}

VerbResult stage_record(const VerbCtx& c, std::string key, SignOfLifeRecord r) {
  c.staging.stage_at_end(PendingSignOfLife{std::move(key), std::move(r)});
  return {};
}

VerbResult apply_attest(const VerbCtx& c, const SignOfLifeAttest& a) {
  const std::string key = crypto::hex_encode(a.lock_id.id.bytes);
  SignOfLifeRecord r = TESMIR_TRY(open_record(c, key));
  if (!is_grantor(c.sender.account_id, r)) return fail(TesmirError::SignOfLifeNotGrantor());
  if (transitioned(r, clock_of(c.site.chain_now))) return fail(TesmirError::SignOfLifeAlreadyTransitioned(ErrorText(key)));
  TESMIR_TRY(refresh(c, key, r, Refresh::Attest));
  logger::info("{}Sign of life attested — lock returned to Active lock_id={} next_due={}", kLogTarget, key, r.next_due);
  return stage_record(c, key, std::move(r));
}

VerbResult apply_guardian_claim(const VerbCtx& c, const GuardianClaim& a) {
  const Bytes32& id = a.lock_id.id.bytes;
  TESMIR_TRY(lock::refuse_settled(c, id));
  const std::string key = crypto::hex_encode(id);
  SignOfLifeRecord r = TESMIR_TRY(open_record(c, key));
  const AccountId& who = c.sender.account_id;
  if (!matches(who, r.guardian_pubkey) && !matches(who, r.alt_guardian_pubkey))
    return fail(TesmirError::GuardianClaimNotGuardian(ErrorText(key)));
  const std::uint64_t now = clock_of(c.site.chain_now);
  if (r.guardian_until && now > *r.guardian_until)
    return fail(TesmirError::GuardianAuthorityExpired(ErrorText(key), *r.guardian_until));
  if (const std::uint64_t eligible = grace_end(r); now < eligible)
    return fail(TesmirError::GuardianClaimNotTransitioned(ErrorText(key), eligible, now));
  if (TESMIR_TRY(c.view.read<&lock_transition_model_active>(c.site.chain_now))) {
    TESMIR_TRY(lock::apply_lock_transition(c, id, lock::RequestKind::GuardianRelease));
    r.status = SignOfLifeStatus::Transitioned;
    r.responsible = "Guardian";
    logger::info("{}Guardian claimed transitioned lock (M2) lock_id={}", kLogTarget, key);
    return stage_record(c, key, std::move(r));
  }
  records::TimeLockContract l = TESMIR_TRY(lock::current_lock(c, id));
  if (!std::holds_alternative<st::Pending>(l.status)) return fail(TesmirError::TimeLockAlreadyClaimed());
  const Timestamp at = c.site.chain_time;
  if (!TESMIR_TRY(lock::swap_lock_status(c.staging, id, lock::StatusSwap::SecretClaim, at, Timestamp{0})))
    return fail(TesmirError::TimeLockAlreadyClaimed());
  c.sender.balance = TESMIR_TRY(credited(c.sender.balance, l.amount, "guardian claim balance addition"));
  l.status = st::Claimed{at};
  r.status = SignOfLifeStatus::Transitioned;
  r.responsible = "Guardian";
  logger::info("{}Guardian claimed transitioned lock lock_id={}", kLogTarget, key);
  c.staging.first_use<SettledLocks>(id);
  c.staging.stage_at_end(std::move(l));
  return stage_record(c, key, std::move(r));
}

VerbResult apply_guardian_rotate(const VerbCtx& c, const GuardianRotate& a) {
  namespace op = guardian_rotation_op;
  const Bytes32& id = a.lock_id.id.bytes;
  const std::string key = crypto::hex_encode(id);
  SignOfLifeRecord r = TESMIR_TRY(open_record(c, key));
  if (transitioned(r, clock_of(c.site.chain_now))) return fail(TesmirError::SignOfLifeAlreadyTransitioned(ErrorText(key)));
  const AccountId& who = c.sender.account_id;
  if (std::holds_alternative<op::Resign>(a.op)) {
    const bool primary = matches(who, r.guardian_pubkey), alternate = matches(who, r.alt_guardian_pubkey);
    if (!primary && !alternate) return fail(TesmirError::GuardianResignNotGuardian(ErrorText(key)));
    if (primary) r.guardian_pubkey.reset();
    if (alternate) r.alt_guardian_pubkey.reset();
    logger::info("{}Guardian resigned lock_id={}", kLogTarget, key);
    return stage_record(c, key, std::move(r));
  }
  if (!is_grantor(who, r)) return fail(TesmirError::GuardianRotateNotGrantor(ErrorText(key)));
  if (const auto* p = std::get_if<op::SetPrimary>(&a.op)) {
    r.guardian_pubkey = p->guardian;
  } else if (const auto* s = std::get_if<op::SetAlternate>(&a.op)) {
    r.alt_guardian_pubkey = s->guardian;
  } else if (const auto* u = std::get_if<op::SetGuardianUntil>(&a.op)) {
    r.guardian_until = u->until;
  } else if (const auto* t = std::get_if<op::SetExecutorThreshold>(&a.op)) {
    // The lock this writes is the one the transaction sees now: a copy of the stored row would
    // be written over what an earlier action made of the lock. A lock an earlier action settled
    // is not changed again, and once changed here no later action settles it from the copy
    // it would read.
    TESMIR_TRY(lock::refuse_settled(c, id));
    records::TimeLockContract l = TESMIR_TRY(lock::current_lock(c, id));
    l.executor_threshold = t->threshold;
    TESMIR_TRY(refresh(c, key, r, Refresh::Rotate));
    c.staging.first_use<SettledLocks>(id);
    c.staging.stage_at_end(std::move(l));
    return stage_record(c, key, std::move(r));
  }
  TESMIR_TRY(refresh(c, key, r, Refresh::Rotate));
  return stage_record(c, key, std::move(r));
}

}  // namespace

VerbRows timelock_guardian_bindings() {
  static const VerbBinding rows[] = {
      bind<SignOfLifeAttest, apply_attest>(),
      bind<GuardianClaim, apply_guardian_claim>(),
      bind<GuardianRotate, apply_guardian_rotate>(),
  };
  return rows;
}

}  // namespace tesmir::engine

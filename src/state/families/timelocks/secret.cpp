// A lock tagged with a secret's hash (an e-mail lock's claim code, a swap lock's preimage) is
// paid to its recipient on presenting the secret, and one secret opens every pending lock of
// the same hash, kind and recipient at once. Nothing is written before the secret is proven
// against the stored hash; a swap lock created once the 32-byte rule was active accepts no
// other preimage length for its whole life.
#include "state/families/timelocks/secret.hpp"

#include <fmt/core.h>

#include "core/actions/timelocks.hpp"
#include "core/result.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "crypto/sha.hpp"
#include "state/db.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/pending_records.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/services.hpp"
#include "state/engine/verb.hpp"
#include "state/families/timelocks/family.hpp"
#include "state/families/timelocks/host.hpp"
#include "state/families/timelocks/timelock_helpers.hpp"
#include "state/records/account.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/timelocks/lock_side.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine {

namespace {

constexpr std::string_view kClaimTxPrefix = "lock_claim_tx:v1:";

std::optional<std::uint8_t> secret_kind(const records::TimeLockContract& l) {
  if (!l.lock_marker || l.lock_marker->size() != 33) return std::nullopt;
  const std::uint8_t b = (*l.lock_marker)[0];
  if (b != 0xC5 && b != 0xC6) return std::nullopt;
  return b;
}

// A preimage in hexadecimal, either case, of even length.
std::optional<Bytes> preimage_of(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

struct Secret {
  std::uint8_t kind = 0;
  std::size_t preimage_len = 0;
};

// The secret proven against the stored hash for the lock's marker kind.
Result<Secret> prove_secret(const state::StateDb& db, const records::TimeLockContract& l, const Bytes32& hash,
                            std::string_view secret) {
  const auto kind = secret_kind(l);
  if (!kind) return fail(TesmirError::InvalidClaimSecret());
  if (*kind == 0xC5) {
    if (crypto::blake3(secret) != hash) return fail(TesmirError::InvalidClaimSecret());
    return Secret{*kind, secret.size()};
  }
  const auto preimage = preimage_of(secret);
  if (!preimage || crypto::sha256(*preimage) != hash) return fail(TesmirError::InvalidClaimSecret());
  if (!TESMIR_TRY(check_swap_rule(db, l.id.bytes, preimage->size()))) return fail(TesmirError::InvalidClaimSecret());
  return Secret{*kind, preimage->size()};
}

// The hash as the transaction sees it: a lock an earlier action created stages its hash with it.
Result<Bytes32> claim_hash_of(const VerbCtx& c, const Bytes32& id) {
  auto h = TESMIR_TRY(c.view.get<PendingEmailClaimHash>(id));
  if (!h) return fail(TesmirError::AuthPolicyViolation());
  return h->claim_hash;
}

bool person_bound(const records::TimeLockContract& l) {
  return l.recipient_binding && *l.recipient_binding == records::RecipientBinding::PersonBound;
}

// A cascade candidate of the same kind whose swap rule admits the preimage's length.
Result<bool> same_secret(const state::StateDb& db, const records::TimeLockContract& l, const Secret& s) {
  if (secret_kind(l) != s.kind) return false;
  if (s.kind == 0xC6) return check_swap_rule(db, l.id.bytes, s.preimage_len);
  return true;
}

VerbResult claim_before_model(const VerbCtx& c, const TimeLockClaimWithSecret& a) {
  const Bytes32& id = a.lock_id.id.bytes;
  const records::TimeLockContract l = TESMIR_TRY(read_lock(c, id));
  const Timestamp now = c.site.chain_now, at = c.site.chain_time;
  if (l.claim_policy && l.lock_version != 0) return fail(TesmirError::LockRequiresClaimsFramework());
  if (!std::holds_alternative<st::Pending>(l.status)) return fail(TesmirError::TimeLockAlreadyClaimed());
  const Bytes32 hash = TESMIR_TRY(claim_hash_of(c, id));
  const Secret secret = TESMIR_TRY(c.view.read<&prove_secret>(l, hash, a.claim_secret));
  if (person_bound(l) || l.recipient_account_id != c.sender.account_id) return fail(TesmirError::AuthPolicyViolation());

  std::uint32_t claimed = 0;
  for (const Bytes32& other : TESMIR_TRY(c.staging.write_now<&state::email_locks_with_claim_hash>(hash))) {
    if (c.staging.used<SettledLocks>(other)) continue;
    auto stored = TESMIR_TRY(c.view.get<records::TimeLockContract>(other));
    if (!stored) continue;
    records::TimeLockContract m = std::move(*stored);
    if (!std::holds_alternative<st::Pending>(m.status)) continue;
    if (!TESMIR_TRY(c.view.read<&same_secret>(m, secret))) continue;
    if (person_bound(m) || m.recipient_account_id != c.sender.account_id || now < m.unlock_at) continue;
    if (m.claim_window_secs && i128{now} > i128{m.created_at} + i128{*m.claim_window_secs}) continue;
    if (!TESMIR_TRY(
            lock::swap_lock_status(c.staging, other, lock::StatusSwap::SecretClaim, at, Timestamp{0})))
      continue;
    c.sender.balance = TESMIR_TRY(credited(c.sender.balance, m.amount, "cascaded claim amount addition"));
    m.status = st::Claimed{at};
    c.staging.first_use<SettledLocks>(other);
    c.staging.stage_at_end(std::move(m));
    ++claimed;
  }
  if (claimed > 0) return {};
  if (now < l.unlock_at) return fail(TesmirError::TimeLockNotMatured(l.unlock_at));
  return fail(TesmirError::ClaimWindowExpired());
}

lock::TransitionRequest secret_request(const VerbCtx& c) {
  lock::TransitionRequest r = lock::TransitionRequest::by(RequestKind::SecretClaim, c.sender.account_id);
  r.preimage_matches = true;
  return r;
}

VerbResult claim_under_model(const VerbCtx& c, const TimeLockClaimWithSecret& a) {
  const Bytes32& id = a.lock_id.id.bytes;
  const records::TimeLockContract l = TESMIR_TRY(read_lock(c, id));
  const lock::LockTransitionView view = TESMIR_TRY(c.view.read<&lock::lock_transition_view>(l));
  if (l.claim_policy && l.lock_version != 0) return fail(TesmirError::LockRequiresClaimsFramework());
  if (view.phase == lock::LockPhase::Terminal) return fail(TesmirError::TimeLockAlreadyClaimed());
  const Bytes32 hash = TESMIR_TRY(claim_hash_of(c, id));
  const Secret secret = TESMIR_TRY(c.view.read<&prove_secret>(l, hash, a.claim_secret));
  const Timestamp now = c.site.chain_now, at = c.site.chain_time;
  auto own = lock::plan_lock_transition(view, secret_request(c), now, at);
  if (!own) {
    const std::uint8_t code = own.error().code;
    if (code == 6 || code == 7 || code == 9 || code == 10)
      return fail(lock::refusal_error(RequestKind::SecretClaim, own.error(), l));
  }

  std::uint32_t claimed = 0;
  for (const Bytes32& other : TESMIR_TRY(c.staging.write_now<&state::email_locks_with_claim_hash>(hash))) {
    if (c.staging.used<SettledLocks>(other)) continue;
    auto stored = TESMIR_TRY(c.view.get<records::TimeLockContract>(other));
    if (!stored) continue;
    const records::TimeLockContract& m = *stored;
    if (!TESMIR_TRY(c.view.read<&same_secret>(m, secret))) continue;
    const lock::LockTransitionView v = TESMIR_TRY(c.view.read<&lock::lock_transition_view>(m));
    auto plan = lock::plan_lock_transition(v, secret_request(c), now, at);
    if (!plan) continue;
    auto proven = c.view.read<&lock::prove_settlement_destinations>(m, *plan, c.sender.account_id);
    if (!proven) return fail(std::move(proven.error().error));
    TESMIR_TRY(lock::execute_lock_transition(c, m, *plan, *proven, at, true, std::nullopt,
                                             TesmirError::TimeLockAlreadyClaimed()));
    TESMIR_TRY(c.staging.put_meta_bytes_now(std::string(kClaimTxPrefix) + crypto::hex_encode(other),
                                            Bytes(c.site.tx_id.bytes.begin(), c.site.tx_id.bytes.end())));
    ++claimed;
  }
  if (claimed > 0) return {};
  if (!own) return fail(lock::refusal_error(RequestKind::SecretClaim, own.error(), l));
  return fail(TesmirError::ClaimWindowExpired());
}

VerbResult apply_claim_with_secret(const VerbCtx& c, const TimeLockClaimWithSecret& a) {
  TESMIR_TRY(lock::refuse_settled(c, a.lock_id.id.bytes));
  if (TESMIR_TRY(c.view.read<&lock_transition_model_active>(c.site.chain_now))) return claim_under_model(c, a);
  return claim_before_model(c, a);
}

}  // namespace

Result<bool> check_swap_rule(const state::StateDb& db, const Bytes32& lock_id, std::size_t preimage_len) {
  const std::string key = std::string(kSwapRulePrefix) + crypto::hex_encode(lock_id);
  auto rule = TESMIR_TRY(db.get_meta(key));
  if (!rule) return true;
  if (rule->size() == 1 && (*rule)[0] == 2) return preimage_len == 32;
  return fail(TesmirError::Storage(ErrorText(
      fmt::format("swap rule record for {} is {}, not a version", crypto::hex_encode(lock_id), crypto::hex_encode(*rule)))));
}

VerbRows timelock_secret_bindings() {
  static const VerbBinding rows[] = {
      bind<TimeLockClaimWithSecret, apply_claim_with_secret>(),
  };
  return rows;
}

}  // namespace tesmir::engine

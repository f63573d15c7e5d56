// Moving a pending lock's maturity later takes both its sides: one proposes, the other accepts
// with the identical action, and a lock whose grantor is its recipient extends at once. Every
// proposal is bound to the digest of the lock's stored bytes, so an acceptance can only ever
// apply to the lock exactly as it was proposed against; any rewrite of the lock voids its open
// proposals (the time-lock store does that). All refusals come before the first write.
#include "state/families/timelocks/extend.hpp"

#include <fmt/core.h>

#include <limits>

#include "core/actions/timelocks.hpp"
#include "core/result.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "state/db.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/timelocks/family.hpp"
#include "state/families/timelocks/texts.hpp"
#include "state/engine/services.hpp"
#include "state/engine/verb.hpp"
#include "state/families/timelocks/host.hpp"
#include "state/families/timelocks/timelock_helpers.hpp"
#include "state/records/account.hpp"
#include "state/records/timelocks/lock_extension.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/timelocks/lock_side.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine {

namespace {
namespace trig = extension_trigger;

TesmirError extension_refused(std::string_view reason) { return refuse<TimelocksText::TimeLockExtendRefused>(reason); }

}  // namespace

Bytes32 build_extension_digest(const Bytes32& params_root, const TimeLockExtend& a) {
  std::vector<Bytes> v;
  v.push_back(owned_bytes(a.lock_id));
  v.push_back(le64(a.extension_seconds));
  v.push_back(Bytes{static_cast<std::uint8_t>(a.memo ? 1 : 0)});
  v.push_back(a.memo ? owned_bytes(std::string_view(*a.memo)) : Bytes{});
  if (const auto* o = std::get_if<trig::LenderOffer>(&a.trigger)) {
    v.push_back(Bytes{1});
    v.push_back(owned_bytes(o->offered_by.bytes));
    v.push_back(le64(o->acceptance_window_secs));
    v.push_back(Bytes{static_cast<std::uint8_t>(o->requires_borrower_acceptance ? 1 : 0)});
  } else if (const auto* r = std::get_if<trig::BorrowerRequest>(&a.trigger)) {
    v.push_back(Bytes{2});
    v.push_back(owned_bytes(r->requested_by.bytes));
    v.push_back(Bytes{static_cast<std::uint8_t>(r->pre_authorized ? 1 : 0)});
  } else {
    const auto& q = std::get<trig::OracleCondition>(a.trigger);
    v.push_back(Bytes{3});
    v.push_back(owned_bytes(std::string_view(q.oracle_id)));
    v.push_back(owned_bytes(std::string_view(q.condition)));
  }
  return typed_message_digest(params_root, "timelock_extend", v);
}

namespace {

// A governed count: decimal digits with an optional leading "+", within 64 bits.
Result<std::uint64_t> read_policy_number(const state::StateDb& db, std::string_view key, std::uint64_t fallback) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return fallback;
  std::string_view s(reinterpret_cast<const char*>(raw->data()), raw->size());
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  const auto bad = [&] {
    return fail(TesmirError::Storage(ErrorText(fmt::format("invalid numeric extension policy {}", key))));
  };
  if (s.empty()) return bad();
  std::uint64_t n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return bad();
    if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, static_cast<unsigned>(ch - '0'), &n)) return bad();
  }
  return n;
}

}  // namespace

Result<LockExtensionPolicy> read_lock_extension_policy(const state::StateDb& db) {
  LockExtensionPolicy p;
  const std::uint64_t years = TESMIR_TRY(read_policy_number(db, "max_lock_extension_years", 100));
  if (__builtin_mul_overflow(years, std::uint64_t{31'536'000}, &p.max_duration_seconds))
    return fail(TesmirError::Storage(refusal_message<TimelocksText::MaximumDurationOverflows>()));
  const std::uint64_t count = TESMIR_TRY(read_policy_number(db, "max_lock_extensions", 1));
  if (count > std::numeric_limits<std::uint32_t>::max())
    return fail(TesmirError::Storage(refusal_message<TimelocksText::MaximumExtensionCountOverflows>()));
  p.max_extensions = static_cast<std::uint32_t>(count);
  const std::uint64_t days = TESMIR_TRY(read_policy_number(db, "lock_extension_offer_window_days", 30));
  if (__builtin_mul_overflow(days, std::uint64_t{86'400}, &p.offer_window_seconds))
    return fail(TesmirError::Storage(refusal_message<TimelocksText::OfferWindowOverflows>()));
  return p;
}

namespace {

// The lock's terms a proposal is bound to (the slot's view without the proposal's own fields).
bool same_terms(const records::LockView& a, const records::LockView& b) {
  return a.unlock_at == b.unlock_at && a.extensions_used == b.extensions_used &&
         a.extension_right == b.extension_right && a.lock_id == b.lock_id && a.grantor == b.grantor &&
         a.beneficiary == b.beneficiary && a.max_extensions == b.max_extensions && a.lock_digest == b.lock_digest;
}

}  // namespace

std::expected<ExtensionDecision, TesmirError> check_lock_extension(
    const records::Continuations& state, const records::LockView& lock, const AccountId& signer,
    const ExtensionTrigger& trigger, std::uint64_t extension_seconds, const Bytes32& digest, const Bytes32& tx_id,
    Timestamp at, const LockExtensionPolicy& policy) {
  using R = std::expected<ExtensionDecision, TesmirError>;
  const auto no = [](std::string_view why) { return R(std::unexpected(extension_refused(why))); };
  if (state.version != records::kExtensionRecordVersion || state.lock_id != lock.lock_id)
    return no("wrong continuation identity");
  if (at < 0 || at >= lock.unlock_at) return no("extension consent closes at original maturity");
  if (extension_seconds == 0 || extension_seconds > policy.max_duration_seconds)
    return no("duration is outside permitted positive range");
  if (lock.extensions_used >= lock.max_extensions.value_or(policy.max_extensions)) return no("extension count exhausted");
  if (extension_seconds > static_cast<std::uint64_t>(kMaxTime)) return no("duration overflows timestamp");
  Timestamp new_unlock = 0;
  if (__builtin_add_overflow(lock.unlock_at, static_cast<std::int64_t>(extension_seconds), &new_unlock))
    return no("maturity overflows");

  ExtensionDecision d;
  d.state = state;
  d.extensions_used = lock.extensions_used;
  const auto execute = [&](ExtensionKind kind) {
    d.kind = kind;
    d.state.grantor_offer.reset();
    d.state.beneficiary_request.reset();
    d.new_unlock_at = new_unlock;
    d.extensions_used = lock.extensions_used + 1;
    return R(std::move(d));
  };

  AccountId initiator, counterparty;
  Timestamp closes = 0;
  std::optional<records::LockView>* slot = nullptr;
  ExtensionKind proposed = ExtensionKind::OfferProposed, accepted = ExtensionKind::OfferAccepted;
  if (std::holds_alternative<trig::OracleCondition>(trigger))
    return no("oracle extension lacks a typed frozen authorization and observation carrier");
  if (const auto* r = std::get_if<trig::BorrowerRequest>(&trigger)) {
    if (r->requested_by != lock.beneficiary) return no("requester is not current beneficiary");
    if (r->pre_authorized) {
      if (signer == r->requested_by && lock.extension_right) return execute(ExtensionKind::ExtendedAtOnce);
      return R(std::unexpected(TesmirError::AuthPolicyViolation()));
    }
    initiator = lock.beneficiary;
    counterparty = lock.grantor;
    closes = lock.unlock_at;
    slot = &d.state.beneficiary_request;
    proposed = ExtensionKind::RequestProposed;
    accepted = ExtensionKind::RequestApproved;
  } else {
    const auto& o = std::get<trig::LenderOffer>(trigger);
    if (o.offered_by != lock.grantor) return no("offeror is not lock grantor");
    const std::uint64_t window = o.acceptance_window_secs != 0 && o.acceptance_window_secs <= policy.offer_window_seconds
                                     ? o.acceptance_window_secs
                                     : policy.offer_window_seconds;
    if (window > static_cast<std::uint64_t>(kMaxTime)) return no("window overflows");
    Timestamp end = 0;
    if (__builtin_add_overflow(at, static_cast<std::int64_t>(window), &end)) return no("expiry overflows");
    initiator = lock.grantor;
    counterparty = lock.beneficiary;
    closes = std::min(lock.unlock_at, end);
    slot = &d.state.grantor_offer;
  }

  if (signer == initiator) {
    if (initiator == counterparty) return execute(accepted);
    if (at >= closes) return no("empty acceptance window");
    const bool stands = *slot && (*slot)->terms_digest == digest && same_terms(**slot, lock) && at < (*slot)->accept_until;
    if (!stands) {
      records::LockView v = lock;
      v.terms_digest = digest;
      v.proposal_id = tx_id;
      v.proposed_at = at;
      v.accept_until = closes;
      *slot = v;
    }
    d.kind = proposed;
    d.proposal = **slot;
    return R(std::move(d));
  }
  if (signer != counterparty) return R(std::unexpected(TesmirError::AuthPolicyViolation()));
  if (!*slot) return no("no bound proposal to accept; legacy rows must be proposed again");
  if ((*slot)->terms_digest != digest || !same_terms(**slot, lock)) return no("proposal terms or original lock changed");
  if (at < (*slot)->proposed_at || at >= (*slot)->accept_until) return no("proposal acceptance expired");
  d.proposal = **slot;
  return execute(accepted);
}

namespace {

// The signer of a proposal is proven by the wallet's own single key.
VerbResult verify_field_signature(const state::StateDb& db, const AccountId& wallet, std::string_view label,
                                  const Bytes32& digest, const Bytes& signature) {
  auto account = TESMIR_TRY(db.get_account(wallet));
  if (!account) return fail(refuse<TimelocksText::FieldSignatureAccountMissing>(label));
  const auto* single = std::get_if<auth_policy::SingleSig>(&account->auth_policy);
  if (!single) return fail(refuse<TimelocksText::FieldSignatureNotSingleSig>(label));
  if (!crypto::mldsa44::verify(single->public_key, digest, signature))
    return fail(refuse<TimelocksText::FieldSignatureInvalid>(label));
  return {};
}

records::LockView lock_view_of(const records::TimeLockContract& l) {
  records::LockView v;
  v.lock_id = l.id.bytes;
  v.grantor = l.sender;
  v.beneficiary = l.recipient_account_id;
  v.unlock_at = l.unlock_at;
  v.extensions_used = l.extensions_used.value_or(0);
  v.max_extensions = l.max_extensions;
  v.extension_right = l.extension_right.value_or(false);
  v.lock_digest = crypto::blake3(records::encode_timelock_contract(l));
  return v;
}

std::uint64_t unsigned_time(Timestamp t) { return t < 0 ? 0 : static_cast<std::uint64_t>(t); }

// The reader rows of the decision, and "superseded" on the other side's pending row once the
// extension took effect.
VerbResult write_rows(const VerbCtx& c, const TimeLockExtend& a, const records::TimeLockContract& l,
                      const ExtensionDecision& d, Timestamp at) {
  const std::string tx = crypto::hex_encode(c.site.tx_id.bytes);
  const Timestamp from = d.proposal ? d.proposal->proposed_at : at;
  const Timestamp until = d.proposal ? d.proposal->accept_until : at;
  const bool offer = d.kind == ExtensionKind::OfferProposed || d.kind == ExtensionKind::OfferAccepted;
  const bool request = d.kind == ExtensionKind::RequestProposed || d.kind == ExtensionKind::RequestApproved;
  if (offer) {
    records::LockExtensionOfferRecord r{l.id.bytes, a.extension_seconds, l.sender.to_b58(), unsigned_time(from),
                                        unsigned_time(until),
                                        d.kind == ExtensionKind::OfferProposed ? "pending" : "accepted", tx};
    TESMIR_TRY(c.staging.write_now<&state::put_lock_extension_offer>(r));
  } else if (request) {
    records::LockExtensionRequestRecord r{l.id.bytes, a.extension_seconds, l.recipient_account_id.to_b58(),
                                          unsigned_time(from),
                                          d.kind == ExtensionKind::RequestProposed ? "pending" : "accepted", tx};
    TESMIR_TRY(c.staging.write_now<&state::put_lock_extension_request>(r));
  }
  if (!d.new_unlock_at) return {};
  if (d.kind == ExtensionKind::OfferAccepted) {
    if (auto r = TESMIR_TRY(c.view.read<&state::get_lock_extension_request>(l.id.bytes)); r && r->status == "pending") {
      r->status = "superseded";
      TESMIR_TRY(c.staging.write_now<&state::put_lock_extension_request>(*r));
    }
  } else if (auto o = TESMIR_TRY(c.view.read<&state::get_lock_extension_offer>(l.id.bytes));
             o && o->status == "pending") {
    o->status = "superseded";
    TESMIR_TRY(c.staging.write_now<&state::put_lock_extension_offer>(*o));
  }
  return {};
}

}  // namespace

Result<std::optional<records::TimeLockContract>> apply_timelock_extend(const VerbCtx& c,
                                                                       const records::TimeLockContract& l,
                                                                       const TimeLockExtend& a, const Bytes32& digest,
                                                                       Timestamp at) {
  TESMIR_TRY(c.staging.require_bracket());
  if (a.lock_id != l.id.bytes || (a.memo && a.memo->size() > 256))
    return fail(extension_refused("wrong lock or overlong memo"));
  if (!std::holds_alternative<st::Pending>(l.status)) return fail(extension_refused("lock is not pending"));
  const records::LockView view = lock_view_of(l);
  const records::Continuations cont = TESMIR_TRY(c.view.read<&state::read_extension_continuation>(l.id.bytes));
  const LockExtensionPolicy policy = TESMIR_TRY(c.view.read<&read_lock_extension_policy>());
  auto d = check_lock_extension(cont, view, c.sender.account_id, a.trigger, a.extension_seconds, digest,
                                c.site.tx_id.bytes, at, policy);
  if (!d) return fail(std::move(d.error()));
  TESMIR_TRY(c.staging.put_meta_bytes_now(records::timelock_extension_key(l.id.bytes), d->state.encode()));
  TESMIR_TRY(write_rows(c, a, l, *d, at));
  if (!d->new_unlock_at) return std::optional<records::TimeLockContract>();
  records::TimeLockContract next = l;
  next.unlock_at = *d->new_unlock_at;
  next.extensions_used = d->extensions_used;
  return std::optional<records::TimeLockContract>(std::move(next));
}

namespace {

VerbResult apply_extend(const VerbCtx& c, const TimeLockExtend& a) {
  if (a.memo && a.memo->size() > 256) return fail(TesmirError::PersistedFieldTooLong("memo", 256, a.memo->size()));
  const records::TimeLockContract l = TESMIR_TRY(lock::current_lock(c, a.lock_id));
  if (!std::holds_alternative<st::Pending>(l.status)) return fail(refuse<TimelocksText::LockNotActive>());
  const Timestamp now = c.site.chain_now, at = c.site.chain_time;
  if (TESMIR_TRY(c.view.read<&lock_transition_model_active>(now))) {
    const lock::LockTransitionView view = TESMIR_TRY(c.view.read<&lock::lock_transition_view>(l));
    if (a.extension_seconds > static_cast<std::uint64_t>(kMaxTime)) return fail(refuse<TimelocksText::ExtensionDurationOverflows>());
    Timestamp new_unlock = 0;
    if (__builtin_add_overflow(l.unlock_at, static_cast<std::int64_t>(a.extension_seconds), &new_unlock))
      return fail(refuse<TimelocksText::ExtendedMaturityOverflows>());
    lock::TransitionRequest r = lock::TransitionRequest::by(lock::RequestKind::Extend, c.sender.account_id);
    r.new_unlock_at = new_unlock;
    auto ok = lock::decide_lock_transition(view, r, now, at);
    if (!ok) return fail(lock::refusal_error(lock::RequestKind::Extend, ok.error(), l));
  }
  const Bytes32 root = TESMIR_TRY(c.view.read<&genesis_params_root>());
  const Bytes32 digest = build_extension_digest(root, a);
  if (const auto* o = std::get_if<trig::LenderOffer>(&a.trigger))
    TESMIR_TRY(c.view.read<&verify_field_signature>(o->offered_by, "extension offeror", digest, a.signature));
  else if (const auto* q = std::get_if<trig::BorrowerRequest>(&a.trigger))
    TESMIR_TRY(c.view.read<&verify_field_signature>(q->requested_by, "extension requester", digest, a.signature));
  TESMIR_TRY(lock::refuse_settled(c, a.lock_id));
  auto next = TESMIR_TRY(apply_timelock_extend(c, l, a, digest, at));
  c.staging.first_use<SettledLocks>(a.lock_id);
  if (next) c.staging.stage_at_end(std::move(*next));
  return {};
}

}  // namespace

VerbRows timelock_extend_bindings() {
  static const VerbBinding rows[] = {
      bind<TimeLockExtend, apply_extend>(),
  };
  return rows;
}

}  // namespace tesmir::engine

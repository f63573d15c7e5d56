#include "state/engine/gates.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/actions/timelocks.hpp"
#include "core/reserved_slots.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/engine/refusals.hpp"
#include "state/engine/verb_table.hpp"
#include "state/records/groups/agent_group.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/groups/group_records.hpp"
#include "state/stores/governance/scheduled_verbs.hpp"
#include "state/stores/loans/loan_rules_opened.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine {

namespace {

constexpr std::string_view kExemptNames[] = {"HaltOrder", "ResumeCheckpoint", "AnchorPortfolioExit",
                                             "NativeQvDeedRedeem", "NativeReferenceStrategyRecord"};
constexpr std::string_view kExemptPrefix = "Governance";

constexpr std::string_view kRetiredFamilyNames[] = {"FriendlyLoanCreate", "FriendlyLoanRepay", "FriendlyLoanWriteOff",
                                               "FriendlyLoanAccept", "FriendlyLoanCancel"};

constexpr std::uint32_t kBoundAnchorRelease = verb_tag_v<BoundAnchorRelease>;

struct LockBit {
  std::uint32_t ordinal;
  std::uint16_t bit;
};
constexpr LockBit kLockBits[] = {
    {verb_tag_v<TimeLockClaim>, 0x01},         {verb_tag_v<TimeLockClaimWithSecret>, 0x02},
    {verb_tag_v<CancelTimeLock>, 0x04},        {verb_tag_v<ReclaimExpiredLock>, 0x08},
    {verb_tag_v<GuardianClaim>, 0x10},         {verb_tag_v<CancelExecutorWithdraw>, 0x20},
};

// The lock a lock verb names; only called for the ordinals of kLockBits.
const Bytes32& named_lock(const Action& a) {
  if (const auto* p = a.get_if<TimeLockClaim>()) return p->lock_id.id.bytes;
  if (const auto* p = a.get_if<TimeLockClaimWithSecret>()) return p->lock_id.id.bytes;
  if (const auto* p = a.get_if<CancelTimeLock>()) return p->lock_id.id.bytes;
  if (const auto* p = a.get_if<ReclaimExpiredLock>()) return p->lock_id.id.bytes;
  if (const auto* p = a.get_if<GuardianClaim>()) return p->lock_id.id.bytes;
  return a.get_if<CancelExecutorWithdraw>()->lock_id.id.bytes;
}

bool reached(const state::ReservedSlotRead& slot, Timestamp now) {
  return slot.state == state::ReservedSlotRead::State::Value && now >= 0 &&
         static_cast<std::uint64_t>(now) >= slot.value;
}

bool key_equals(std::span<const std::uint8_t> a, const Bytes& b) { return std::ranges::equal(a, b); }

}  // namespace

bool is_breaker_exempt_name(std::string_view name) {
  if (name.starts_with(kExemptPrefix)) return true;
  return std::ranges::find(kExemptNames, name) != std::end(kExemptNames);
}

// Every ordinal from 0 to 230 but the six binding-offer verbs (105-110) and FaucetDonate (113).
const std::array<std::uint32_t, 224> GENESIS_CORE_ALLOWLIST = [] {
  std::array<std::uint32_t, 224> out{};
  std::size_t n = 0;
  for (std::uint32_t o = 0; o <= 230; ++o)
    if (!(o >= 105 && o <= 110) && o != 113) out[n++] = o;
  return out;
}();

bool admitted_at_genesis_core(std::uint32_t ordinal) {
  return ordinal == kStrategyRecordOrdinal ||
         std::ranges::binary_search(GENESIS_CORE_ALLOWLIST, ordinal);
}

Result<void> check_ext_rule(const Action& action) {
  const auto len = checked_ext_length(action);
  if (len && *len != 0) return fail(TesmirError::ReservedVerbExtensionForbidden(action.verb_name(), *len));
  return {};
}

std::optional<std::uint16_t> lock_transition_bit(std::uint32_t ordinal) {
  for (const auto& lb : kLockBits)
    if (lb.ordinal == ordinal) return lb.bit;
  return std::nullopt;
}

Result<std::optional<AdmittedLockTerms>> admitted_lock_terms(const state::StateDb& db, const Bytes32& lock_id) {
  const std::string key = records::lock_terms_key(lock_id);
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return std::optional<AdmittedLockTerms>{};
  auto unreadable = [&] {
    return TesmirError::Storage(ErrorText(fmt::format("{}: unreadable admitted terms ({} bytes)", key, raw->size())));
  };
  if (raw->size() != AdmittedLockTerms::kSize) return fail(unreadable());
  auto t = wire::decode<AdmittedLockTerms>(*raw);
  if (!t || t->version != 1 || (t->kind != 1 && t->kind != 2)) return fail(unreadable());
  return std::optional<AdmittedLockTerms>(*t);
}

Result<std::optional<Timestamp>> lock_model_activated_at(const state::StateDb& db) {
  constexpr std::string_view kKey = "lock_model_activated_at";
  auto raw = TESMIR_TRY(db.get_meta(kKey));
  if (!raw) return std::optional<Timestamp>{};
  if (raw->size() != 8)
    return fail(TesmirError::Storage(ErrorText(fmt::format("{} is {} bytes, not 8", kKey, raw->size()))));
  std::uint64_t t = 0;
  for (std::uint8_t b : *raw) t = (t << 8) | b;
  return std::optional<Timestamp>(static_cast<Timestamp>(t));
}

Result<bool> lock_transition_model_active(const state::StateDb& db, Timestamp now) {
  auto latch = lock_model_activated_at(db);
  if (!latch) return fail(latch.error());
  if (*latch) return true;
  auto slot = reserved::lock_transition_model.read(db);
  if (!slot) return fail(slot.error());
  return reached(*slot, now);
}

Result<bool> gate_lock_transition_model(const state::StateDb& db, const Action& action, Timestamp now) {
  auto active = lock_transition_model_active(db, now);
  if (!active) return fail(active.error());
  if (!*active) return false;
  if (action.tag() == kBoundAnchorRelease) return true;
  const auto bit = lock_transition_bit(action.tag());
  if (!bit) return false;
  const Bytes32& lock_id = named_lock(action);
  auto lock = state::get_timelock(db, lock_id);
  if (!lock) return fail(lock.error());
  if (!*lock) return false;
  auto terms = admitted_lock_terms(db, lock_id);
  if (!terms) return fail(terms.error());
  const std::uint16_t mask = *terms ? (*terms)->admitted_routes : kDefaultLockTermsMask;
  return (mask & *bit) != 0;
}

Result<bool> is_verb_disabled(const state::StateDb& db, std::string_view name) {
  const std::string suffix(name);
  auto raw = db.get_meta("verb_disabled:" + suffix);
  if (!raw) return fail(raw.error());
  bool disabled = false;
  if (*raw) {
    const Bytes& v = **raw;
    if (v.size() != 1 || v[0] != '1')
      return fail(TesmirError::Storage(ErrorText(fmt::format(
          "verb breaker `verb_disabled:{}` holds {} byte(s) that this chain never writes; the only encodings are the "
          "byte 1 (disabled) and the key being absent (enabled). Refusing to read an unrecognised breaker as enabled",
          name, v.size()))));
    disabled = true;
  }
  constexpr std::pair<std::string_view, state::ScheduledVerbDirection> kPending[] = {
      {"scheduled_verb_disable:", state::ScheduledVerbDirection::Disable},
      {"scheduled_verb_enable:", state::ScheduledVerbDirection::Enable}};
  for (const auto& [prefix, direction] : kPending) {
    auto pending = db.get_meta(std::string(prefix) + suffix);
    if (!pending) return fail(pending.error());
    if (*pending)
      if (auto ok = state::check_scheduled_verb_record(name, direction, **pending); !ok) return fail(ok.error());
  }
  return disabled;
}

TesmirError verb_disabled_by_governance(std::string_view name) {
  return TesmirError::FeatureNotActive(ErrorText(fmt::format("{} disabled by governance", name)));
}

// The lock-transition gate is asked only for the verbs it can exempt. For every other verb
// it would answer false after reading the model's latch and slot, which the transaction
// driver has read successfully before the first action, so skipping those reads changes no
// answer there; at submission an unreadable latch is met again when the transaction applies.
Result<void> check_breaker_gates(const state::StateDb& db, const Action& action, Timestamp now, BreakerMemo* memo) {
  const std::uint32_t ordinal = action.tag();
  const VerbRow& row = verb_table()[ordinal];
  if (row.has(kBreakerExempt)) {
    // The governance lanes are the only writers of breaker keys: what the transaction has
    // remembered of the breaker may no longer hold once one of them runs.
    if (memo) memo->clear();
    return {};
  }
  if (row.has(kLockGated)) {
    auto exempt = gate_lock_transition_model(db, action, now);
    if (!exempt) return fail(exempt.error());
    if (*exempt) return {};
  }
  std::optional<bool> disabled = memo ? memo->get(ordinal) : std::nullopt;
  if (!disabled) {
    auto read = is_verb_disabled(db, row.name);
    if (!read) return fail(read.error());
    disabled = *read;
    if (memo) memo->put(ordinal, *read);
  }
  if (*disabled) return fail(verb_disabled_by_governance(row.name));
  return {};
}

bool is_retired_family_verb(std::string_view name) {
  return std::ranges::find(kRetiredFamilyNames, name) != std::end(kRetiredFamilyNames);
}

Result<bool> friendly_loan_verb_retired(const state::StateDb& db, std::string_view name, Timestamp now) {
  if (!is_retired_family_verb(name)) return false;
  auto latch = state::read_loan_rules_opened_at(db);
  if (!latch) return fail(latch.error());
  if (now < 0) return false;
  if (*latch && **latch <= static_cast<std::uint64_t>(now)) return true;
  auto slot = reserved::loan_rules.read(db);
  if (!slot) return fail(slot.error());
  return reached(*slot, now);
}

TesmirError retired_loan_family(std::string_view name) { return refuse<Refusal::RetiredLoanFamily>(name); }

Result<void> refuse_retired_loan_verb(const state::StateDb& db, std::string_view name, Timestamp now) {
  auto retired = friendly_loan_verb_retired(db, name, now);
  if (!retired) return fail(retired.error());
  if (*retired) return fail(retired_loan_family(name));
  return {};
}

Result<void> auth_policy_admits_key(const state::StateDb& db, std::span<const std::uint8_t> key,
                                    const AuthPolicy& policy) {
  bool admitted = false;
  if (const auto* s = std::get_if<auth_policy::SingleSig>(&policy)) {
    admitted = key_equals(key, s->public_key);
  } else if (const auto* m = std::get_if<auth_policy::MultiSig>(&policy)) {
    admitted = std::ranges::any_of(m->public_keys, [&](const Bytes& k) { return key_equals(key, k); });
  } else if (const auto* g = std::get_if<auth_policy::Group>(&policy)) {
    auto group = state::get_group(db, g->group_id);
    if (!group) return fail(group.error());
    if (!*group) return fail(TesmirError::AuthGroupNotFound(ErrorText(g->group_id)));
    admitted = std::ranges::any_of((*group)->members, [&](const Bytes& k) { return key_equals(key, k); });
  } else if (const auto* h = std::get_if<auth_policy::HybridSig>(&policy)) {
    admitted = key_equals(key, h->public_key);
  }
  if (!admitted) return fail(TesmirError::AuthPolicyViolation());
  return {};
}

GroupResolver group_resolver(const state::StateDb& db) {
  return [&db](const Bytes32& id) -> Result<std::optional<GroupAuthority>> {
    auto g = TESMIR_TRY(state::get_group(db, id));
    if (!g) return std::optional<GroupAuthority>{};
    GroupAuthority out;
    out.member_keys = g->members;
    out.spend_threshold = g->spend_threshold;
    out.admin_threshold = g->admin_threshold;
    out.dissolved = g->status == records::GroupStatus::Dissolved;
    return std::optional<GroupAuthority>(std::move(out));
  };
}

bool any_key_names_another_party(std::span<const std::optional<Bytes>* const> keys, const AccountId& account) {
  return std::ranges::any_of(keys, [&](const std::optional<Bytes>* k) {
    return k && *k && AccountId{crypto::blake3(std::span<const std::uint8_t>(**k))} != account;
  });
}

}  // namespace tesmir::engine

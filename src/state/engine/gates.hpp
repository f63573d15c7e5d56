#pragma once
// The gates every action passes before its handler, and the cross-verb checks handlers
// share: the breaker-exempt names, the lock-transition exemption, the verb breaker, the
// retired friendly-loan family, the empty-extension rule, the genesis-core allowlist and
// acting-key admission. Every gate only reads; a refusal leaves the state as it was.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/action.hpp"
#include "core/actions/authority.hpp"  // AuthPolicy
#include "core/result.hpp"
#include "core/signatures.hpp"  // GroupResolver
#include "core/types.hpp"
#include "state/db.hpp"
#include "state/engine/breaker_memo.hpp"
#include "state/records/timelocks/lock_terms.hpp"

namespace tesmir::engine {

// The ordinal a verb name that the ordinal table does not know is reported under.
inline constexpr std::uint32_t kUnknownOrdinal = 4294967295u;

// ---- names exempt from the lock-transition gate and the verb breaker
// Exactly "HaltOrder", "ResumeCheckpoint", "AnchorPortfolioExit", "NativeQvDeedRedeem",
// "NativeReferenceStrategyRecord", and every name that begins with "Governance": a verb that
// must never be disablable is given a name with that prefix.
bool is_breaker_exempt_name(std::string_view name);

// ---- genesis-core allowlist: fixed in the binary, never changed by any transaction
extern const std::array<std::uint32_t, 224> GENESIS_CORE_ALLOWLIST;
// The ordinal admitted beside the allowlist.
inline constexpr std::uint32_t kStrategyRecordOrdinal = 231;
bool admitted_at_genesis_core(std::uint32_t ordinal);

// ---- extension rule: the verbs whose trailing `ext` the frame itself checks
extern const std::array<std::uint32_t, 64> EXT_CHECKED_ORDINALS;
// The length of the action's `ext` (nothing when absent); only for the ordinals above.
std::optional<std::size_t> checked_ext_length(const Action& action);
// ReservedVerbExtensionForbidden for a present, non-empty `ext`; absent and empty pass.
Result<void> check_ext_rule(const Action& action);

// ---- lock-transition exemption
// The permitted-transition bit a lock verb needs in its lock's admitted terms (nothing for a
// verb the gate never exempts through its lock).
std::optional<std::uint16_t> lock_transition_bit(std::uint32_t ordinal);
inline constexpr std::uint16_t kDefaultLockTermsMask = 0x0F;  // a lock admitted without terms

using AdmittedLockTerms = records::AdmittedLockTerms;
// The 13-byte record under "lock_terms:v1:" + lock id hex; nothing when absent; Storage
// "{key}: unreadable admitted terms ({n} bytes)" for another length, version or kind.
Result<std::optional<AdmittedLockTerms>> admitted_lock_terms(const state::StateDb& db, const Bytes32& lock_id);
// The one reader of the latch "lock_model_activated_at" (8 bytes, a big-endian signed time)
// when stored; Storage "lock_model_activated_at is {n} bytes, not 8" for another length.
Result<std::optional<Timestamp>> lock_model_activated_at(const state::StateDb& db);
// The latch, else reserved slot 40 for "lock_transition_model_v1" reached at `now`.
Result<bool> lock_transition_model_active(const state::StateDb& db, Timestamp now);
// True when the action may skip the verb breaker: the model is active and the action is
// BoundAnchorRelease, or a lock verb whose stored lock was admitted with its transition
// permitted. A missing lock is never exempted (its handler reports it).
Result<bool> gate_lock_transition_model(const state::StateDb& db, const Action& action, Timestamp now);

// ---- verb breaker
// "verb_disabled:{name}": the byte "1" disabled, absent enabled, anything else unreadable.
// A pending "scheduled_verb_disable:" or "scheduled_verb_enable:" entry does not change the
// answer but must decode, so a verb whose governance state is unreadable cannot run.
Result<bool> is_verb_disabled(const state::StateDb& db, std::string_view name);
TesmirError verb_disabled_by_governance(std::string_view name);

// The first gates of every action, shared by the dispatch frame and by transaction
// submission (which refuses a disabled verb before queueing): the name exemption, the
// lock-transition exemption and the breaker. With a memo, the breaker answers of the
// transaction are reused and are forgotten when an exempt (governance) action passes.
Result<void> check_breaker_gates(const state::StateDb& db, const Action& action, Timestamp now,
                                 BreakerMemo* memo = nullptr);

// ---- retired cents-pegged friendly-loan family (ordinals 81-85)
bool is_retired_family_verb(std::string_view name);
// True for a family member once loan rules v1 are open at `now` (the latch
// "loan_rules_v1_opened_at", else reserved slot 50 for "loan_rules_v1"); false for every
// other verb without a read.
Result<bool> friendly_loan_verb_retired(const state::StateDb& db, std::string_view name, Timestamp now);
TesmirError retired_loan_family(std::string_view name);
// The refusal GovernanceVerbEnable applies to the verb it is asked to enable.
Result<void> refuse_retired_loan_verb(const state::StateDb& db, std::string_view name, Timestamp now);

// ---- acting-key admission
// Succeeds when `key` is a key of the sending account's authority: the single key, any key
// of a multi-signature set (thresholds are not consulted), a member of the named group
// (AuthGroupNotFound when the group was never created), or the ML-DSA leg of a hybrid key;
// AuthPolicyViolation otherwise.
Result<void> auth_policy_admits_key(const state::StateDb& db, std::span<const std::uint8_t> key,
                                    const AuthPolicy& policy);

// The group a policy delegates to, read from its record for a signature check.
GroupResolver group_resolver(const state::StateDb& db);

// True when some present key of the list hashes (BLAKE3) to another account than `account`:
// a lock to oneself whose guardian keys name another party counts, for Protected Send, as a
// lock another party may release.
bool any_key_names_another_party(std::span<const std::optional<Bytes>* const> keys, const AccountId& account);

}  // namespace tesmir::engine

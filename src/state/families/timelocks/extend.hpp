#pragma once
// The two-party extension of a lock's maturity: the governed limits, the pure decision over a
// lock's open proposals, the digest a proposal is signed and bound with, and the step that
// stores a decision. The verb's binding row is in timelock_extend.cpp.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "core/actions/timelocks.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "state/engine/verb.hpp"
#include "state/records/timelocks/lock_extension.hpp"
#include "state/records/timelocks/timelock.hpp"

namespace tesmir::engine {

struct LockExtensionPolicy {
  std::uint64_t max_duration_seconds = 0;  // "max_lock_extension_years" x 31,536,000
  std::uint32_t max_extensions = 0;        // "max_lock_extensions", for locks without their own
  std::uint64_t offer_window_seconds = 0;  // "lock_extension_offer_window_days" x 86,400
};
Result<LockExtensionPolicy> read_lock_extension_policy(const state::StateDb& db);

enum class ExtensionKind : std::uint8_t {
  OfferProposed = 0,
  RequestProposed = 1,
  OfferAccepted = 2,
  RequestApproved = 3,
  ExtendedAtOnce = 4,
};
struct ExtensionDecision {
  records::Continuations state;               // the lock's proposals after the decision
  std::optional<Timestamp> new_unlock_at;     // present when the extension takes effect
  std::optional<records::LockView> proposal;  // recorded or consumed
  std::uint32_t extensions_used = 0;
  ExtensionKind kind = ExtensionKind::OfferProposed;
};
// `lock` is the lock as it stands now (its proposal fields unused); refusals are Other
// "TimeLockExtend: ..." or AuthPolicyViolation.
std::expected<ExtensionDecision, TesmirError> check_lock_extension(
    const records::Continuations& state, const records::LockView& lock, const AccountId& signer,
    const ExtensionTrigger& trigger, std::uint64_t extension_seconds, const Bytes32& digest, const Bytes32& tx_id,
    Timestamp at, const LockExtensionPolicy& policy);

Bytes32 build_extension_digest(const Bytes32& params_root, const TimeLockExtend& action);

// Decides and stores the action's effect on the lock's proposals and reader rows; the lock as
// extended when the extension takes effect, nothing when a proposal was only recorded.
Result<std::optional<records::TimeLockContract>> apply_timelock_extend(const VerbCtx& c,
                                                                       const records::TimeLockContract& lock,
                                                                       const TimeLockExtend& action,
                                                                       const Bytes32& digest, Timestamp at);

}  // namespace tesmir::engine

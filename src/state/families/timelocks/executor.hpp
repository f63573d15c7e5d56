#pragma once
// The owner's consent to an executor's early withdrawal: the signed messages of the two
// regimes, the verification of the model's message, and the writer of the per-lock budget.
#include <cstdint>

#include "core/types.hpp"
#include "state/engine/verb.hpp"
#include "state/families/timelocks/host.hpp"

namespace tesmir::engine {

// Version 1: the lock, the destination and the amount only.
Bytes32 executor_withdraw_consent_digest(const Bytes32& params_root, const Bytes32& lock_id,
                                         const AccountId& destination, std::uint64_t amount);
// Version 2: also the budget's nonce, the last UTC day it may be used and the veto epoch.
Bytes32 executor_withdraw_consent_digest_v2(const Bytes32& params_root, const Bytes32& lock_id,
                                            const AccountId& destination, std::uint64_t amount, std::uint64_t nonce,
                                            std::uint64_t expiry_day, std::uint64_t epoch);
// True when the signature verifies under the owner's key for an expiry day of today or
// tomorrow (UTC, from `now`).
bool verify_executor_consent(const Bytes32& params_root, Timestamp now, const Bytes32& lock_id,
                             const AccountId& destination, std::uint64_t amount, std::uint64_t nonce,
                             std::uint64_t epoch, const Bytes& owner_key, const Bytes& signature);
// The 48 bytes under "executor_consent:v1:" + the lock id in hex.
VerbResult put_executor_consent(Staging& staging, const Bytes32& lock_id, const lock::ExecutorConsent& consent);

}  // namespace tesmir::engine

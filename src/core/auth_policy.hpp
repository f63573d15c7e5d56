#pragma once
// Whether an account's authority configuration is well formed, independent of any
// transaction: the multi-signature policy shape, wallet-group thresholds (stricter for
// governance seats), the dead-man fuse shape, how an authority change moves power between
// coalitions of signers, the spend-lock marker and the once-only storage binding of a
// savings lock. Pure functions over values; callers refuse with the error returned.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/actions/authority.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

// A governance seat at threshold 1 would be a single key with extra steps.
inline constexpr std::uint32_t GOVERNANCE_SEAT_THRESHOLD_FLOOR = 2;

// SingleSig, Group and HybridSig are always well formed here (key lengths are checked when
// signatures are verified, group thresholds against the group record). A MultiSig policy
// must satisfy 1 <= spend <= admin <= n with n distinct keys.
Result<void> validate_auth_policy(const AuthPolicy& policy);
Result<void> validate_multisig_policy(const auth_policy::MultiSig& policy);

// The thresholds a wallet group is created with. The group-creating verb passes
// is_governance_seat_group of the new group's id.
Result<void> validate_group_thresholds(std::uint32_t spend_threshold, std::uint32_t admin_threshold,
                                       std::uint64_t member_count, bool is_governance_seat);

// The dead-man fuse an account may carry: principal and period are set together or not at
// all, the period is positive and the principal is another account. Re-checkable at any
// time; the cure window is examined only when no fuse is armed.
Result<void> validate_deadman_shape(const AccountId& account, const std::optional<AccountId>& deadman_principal,
                                    std::optional<std::uint64_t> deadman_period_secs,
                                    std::optional<std::uint64_t> deadman_cure_window_secs);

// A policy reduced to the coalitions that can authorise under it: any `required` of `keys`.
struct SignerSet {
  std::uint32_t required = 1;
  std::vector<Bytes> keys;
};

TESMIR_ENUM(AuthorityChangeClass, Contraction, Expansion, NeutralRotation)

// Contraction: some coalition of the new set can act without a party the old set could not
// do without. Expansion: acting now needs agreement it did not need before. Contraction wins
// when both hold. Never fails.
AuthorityChangeClass classify_authority_change(const SignerSet& old_set, const SignerSet& new_set);

// The value held in an account's `lock_marker`: one byte, 0 or 1.
struct SpendLockPolicy {
  bool locked = false;
  TESMIR_FIELDS(SpendLockPolicy, locked)
};

// An absent marker: not locked. A present marker's first byte is the flag; bytes after it are
// ignored. An empty marker or a flag above 1 is LockMarkerUnreadable, and the caller must
// then refuse the value-out operation: an unreadable lock never reads as unlocked.
Result<bool> is_spend_locked(const std::optional<Bytes>& lock_marker);

// The one-byte tags by which storage code and its messages name the tiers of a savings
// lock's storage commitment (not the stored enumeration position).
enum class StorageTierTag : std::uint8_t {
  Hot = 0x01,
  Commons = 0x02,
  InTransitToHot = 0x03,
  TermWithUpdateRight = 0x04,
};

// The refusal for binding a second storage commitment to a savings lock, naming the
// commitment it already holds. Only the update-rights tier may ever move its root, and
// through its own path, so a second binding is always refused and the lock left unchanged.
TesmirError storage_commitment_already_bound(std::uint8_t tier_tag, const Bytes32& content_root);

// SavingsLock::bind_storage_commitment over any lock record with an optional
// `storage_commitment`; `describe` gives a commitment's tier tag and content root.
template <class Lock, class Commitment, class Describe>
Result<void> bind_storage_commitment(Lock& lock, Commitment commitment, Describe&& describe) {
  if (lock.storage_commitment) {
    auto [tier_tag, root] = describe(*lock.storage_commitment);
    return fail(storage_commitment_already_bound(static_cast<std::uint8_t>(tier_tag), root));
  }
  lock.storage_commitment = std::move(commitment);
  return {};
}

}  // namespace tesmir

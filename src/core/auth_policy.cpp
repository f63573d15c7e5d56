#include "core/auth_policy.hpp"

#include <fmt/format.h>

#include <string_view>
#include <unordered_set>

namespace tesmir {
namespace {

std::string_view multisig_key_view(const Bytes& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

}  // namespace

Result<void> validate_multisig_policy(const auth_policy::MultiSig& p) {
  const std::size_t n = p.public_keys.size();
  if (n == 0) return fail(TesmirError::MultisigKeysEmpty());
  if (p.spend_threshold < 1 || p.spend_threshold > n) return fail(TesmirError::InvalidMultisigThreshold(p.spend_threshold, n));
  if (p.admin_threshold < 1 || p.admin_threshold > n)
    return fail(TesmirError::InvalidMultisigAdminThreshold(p.admin_threshold, n));
  if (p.admin_threshold < p.spend_threshold)
    return fail(TesmirError::AdminThresholdBelowSpendThreshold(p.admin_threshold, p.spend_threshold));
  // A hash set rather than pairwise comparison: keys are 1312 bytes and policies come from
  // transactions, so the check stays linear in the policy's size.
  std::unordered_set<std::string_view> seen;
  seen.reserve(n);
  for (const auto& k : p.public_keys)
    if (!seen.insert(multisig_key_view(k)).second) return fail(TesmirError::MultisigKeysDuplicate());
  return {};
}

namespace {

// How many entries of `from` (repeats counted) equal no entry of `to`.
std::uint64_t outside(const SignerSet& from, const SignerSet& to) {
  std::unordered_set<std::string_view> target;
  target.reserve(to.keys.size());
  for (const auto& k : to.keys) target.insert(multisig_key_view(k));
  std::uint64_t n = 0;
  for (const auto& k : from.keys)
    if (!target.contains(multisig_key_view(k))) ++n;
  return n;
}

// Whether some authorising coalition of `x` includes fewer of `y`'s keys than `y` needs:
// the fewest of y's keys any coalition of x must hold is x.required - outside(x, y).
bool admits_foreign_coalition(const SignerSet& x, const SignerSet& y) {
  std::uint64_t out = outside(x, y);
  std::uint64_t forced = x.required > out ? x.required - out : 0;
  return forced < y.required;
}

}  // namespace

Result<void> validate_auth_policy(const AuthPolicy& policy) {
  if (const auto* m = std::get_if<auth_policy::MultiSig>(&policy)) return validate_multisig_policy(*m);
  return {};
}

Result<void> validate_group_thresholds(std::uint32_t spend_threshold, std::uint32_t admin_threshold,
                                       std::uint64_t member_count, bool is_governance_seat) {
  if (spend_threshold < 1 || spend_threshold > member_count)
    return fail(TesmirError::Other(fmt::format("spend_threshold must be 1..{} (member count)", member_count)));
  if (admin_threshold < 1 || admin_threshold > member_count)
    return fail(TesmirError::Other(fmt::format("admin_threshold must be 1..{} (member count)", member_count)));
  if (admin_threshold < spend_threshold)
    return fail(TesmirError::GroupAdminThresholdBelowSpendThreshold(admin_threshold, spend_threshold));
  if (is_governance_seat) {
    if (spend_threshold < GOVERNANCE_SEAT_THRESHOLD_FLOOR)
      return fail(TesmirError::GovernanceSeatThresholdBelowFloor("spend", spend_threshold, GOVERNANCE_SEAT_THRESHOLD_FLOOR));
    if (admin_threshold < GOVERNANCE_SEAT_THRESHOLD_FLOOR)
      return fail(TesmirError::GovernanceSeatThresholdBelowFloor("admin", admin_threshold, GOVERNANCE_SEAT_THRESHOLD_FLOOR));
  }
  return {};
}

Result<void> validate_deadman_shape(const AccountId& account, const std::optional<AccountId>& deadman_principal,
                                    std::optional<std::uint64_t> deadman_period_secs,
                                    std::optional<std::uint64_t> deadman_cure_window_secs) {
  if (!deadman_principal && !deadman_period_secs) {
    if (deadman_cure_window_secs)
      return fail(TesmirError::Other(
          "deadman_cure_window_secs set without deadman_period_secs: a cure window with no period is not a partial "
          "configuration, it is a fuse that never fires while appearing to be armed"));
    return {};
  }
  if (!deadman_period_secs)
    return fail(TesmirError::Other("deadman_principal set without deadman_period_secs: a destination with no term is not a fuse"));
  if (!deadman_principal)
    return fail(TesmirError::Other(
        "deadman_period_secs set without deadman_principal: a fuse with no revert destination has no permitted direction "
        "for the value to move, and no other direction exists on the wire"));
  if (*deadman_period_secs == 0)
    return fail(TesmirError::Other("deadman_period_secs must be > 0: a zero period is claimable from birth"));
  if (*deadman_principal == account)
    return fail(TesmirError::Other(
        "deadman_principal must not be the account itself: reverting to oneself moves nothing and protects no one"));
  return {};
}

AuthorityChangeClass classify_authority_change(const SignerSet& old_set, const SignerSet& new_set) {
  if (admits_foreign_coalition(new_set, old_set)) return AuthorityChangeClass::Contraction;
  if (admits_foreign_coalition(old_set, new_set)) return AuthorityChangeClass::Expansion;
  return AuthorityChangeClass::NeutralRotation;
}

Result<bool> is_spend_locked(const std::optional<Bytes>& lock_marker) {
  if (!lock_marker) return false;
  if (lock_marker->empty() || (*lock_marker)[0] > 1) return fail(TesmirError::LockMarkerUnreadable());
  return (*lock_marker)[0] == 1;
}

TesmirError storage_commitment_already_bound(std::uint8_t tier_tag, const Bytes32& content_root) {
  return TesmirError::Other(fmt::format(
      "savings lock already carries a storage commitment (tier tag 0x{:02x}, root {}). Binding a second one would "
      "re-bind content_root on a tier that may not have it re-bound; the update-rights tier moves its root through "
      "StorageCommitment::update_right and no other tier moves it at all.",
      tier_tag, hex_root(content_root)));
}

}  // namespace tesmir

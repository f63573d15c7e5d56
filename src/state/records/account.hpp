#pragma once
// The account record: the whole on-chain state of one account, one value per account in the
// accounts tree under its id. The layout is frozen (35 fields, no version marker): a value
// written under any other field list would be misread, and the state root absorbs the
// decoded fields, so fields are never added, removed or reordered and enumeration variants
// keep their positions. The codec checks no content; the ledger's rules do that where a
// policy or split list enters the system.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/actions/accounts.hpp"
#include "core/actions/authority.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"
#include "state/records/frame.hpp"

namespace tesmir::records {

// Spending limits that hold for a while after a recovery finalises.
struct PostRecoveryRestriction {
  Timestamp expires_at = 0;
  Balance daily_limit_velkins = 0;
  Balance transferred_today = 0;
  std::int32_t last_transfer_day = 0;  // days since the Unix epoch
  TESMIR_FIELDS(PostRecoveryRestriction, expires_at, daily_limit_velkins, transferred_today, last_transfer_day)
};

using FixedRoot = Bytes32;

// A root that its holder may rebind.
struct UpdatableRoot {
  Bytes32 root{};
  std::uint64_t bound_at = 0;
  std::uint32_t rebinds = 0;
  TESMIR_FIELDS(UpdatableRoot, root, bound_at, rebinds)
};

struct HarmonicFunding {
  Balance base_velkins = 0;
  Balance floor_velkins = 0;
  std::uint64_t period_secs = 0;
  TESMIR_FIELDS(HarmonicFunding, base_velkins, floor_velkins, period_secs)
};

// The saver's storage tier. Its stored tag is the position here (0..3), not the tier code
// 0x01..0x04 of the state-tree leaf and the storage messages.
namespace storage_tier {
struct Hot {
  FixedRoot root{};
  TESMIR_FIELDS(Hot, root)
};
struct Commons {
  FixedRoot root{};
  TESMIR_FIELDS(Commons, root)
};
struct InTransitToHot {
  FixedRoot root{};
  std::uint64_t promote_at = 0;
  TESMIR_FIELDS(InTransitToHot, root, promote_at)
};
struct TermWithUpdateRight {
  UpdatableRoot root;
  HarmonicFunding funding;
  TESMIR_FIELDS(TermWithUpdateRight, root, funding)
};
}  // namespace storage_tier
using StorageTier = std::variant<storage_tier::Hot, storage_tier::Commons, storage_tier::InTransitToHot,
                                 storage_tier::TermWithUpdateRight>;

// A fetch challenge stamped with the epoch it belongs to.
struct FetchStampedNonce {
  std::uint64_t epoch = 0;
  Bytes32 nonce{};
  std::uint64_t fetched_at = 0;
  TESMIR_FIELDS(FetchStampedNonce, epoch, nonce, fetched_at)
};

// The saver's side of a storage commitment (it carries no balance; the provider's record,
// StorageCommitmentRecord, is another thing).
struct StorageCommitment {
  StorageTier tier;
  std::uint64_t opened_at = 0;
  std::uint64_t last_valid_proof_at = 0;
  std::optional<FetchStampedNonce> challenge;
  Balance quote_carry = 0;
  TESMIR_FIELDS(StorageCommitment, tier, opened_at, last_valid_proof_at, challenge, quote_carry)
};

struct SavingsLock {
  std::uint64_t proven_shard_bytes = 0;  // a work weight in bytes, not currency
  Balance mint_authority_pledged_velkins = 0;
  Balance shared_yield_velkins = 0;
  bool invested = false;
  bool withdrawal_pending = false;
  // Always written: an explicit absent tag when the lock holds no shard.
  std::optional<StorageCommitment> storage_commitment;
  TESMIR_FIELDS(SavingsLock, proven_shard_bytes, mint_authority_pledged_velkins, shared_yield_velkins, invested,
                withdrawal_pending, storage_commitment)
};

inline constexpr std::uint16_t kDefaultAccountVersion = 1;
inline constexpr std::uint16_t kDefaultKeyScheme = 1;
inline constexpr std::uint8_t kDefaultThreshold = 1;
inline constexpr std::uint32_t kDefaultReceivePolicy = 1;

struct Account {
  AccountId account_id{};
  Balance balance = 0;
  AuthPolicy auth_policy;
  Nonce nonce = 0;
  std::optional<PostRecoveryRestriction> post_recovery_restriction;
  std::uint16_t account_version = kDefaultAccountVersion;
  std::optional<Timestamp> created_at;
  std::optional<Bytes32> display_name_hash;
  // Genesis snapshots; not maintained afterwards (the bound-anchor deed verbs adjust the
  // outgoing total).
  std::uint32_t incoming_locks_count = 0;
  std::uint32_t outgoing_locks_count = 0;
  u128 total_locked_incoming_velkins = 0;
  u128 total_locked_outgoing_velkins = 0;
  std::optional<std::string> preferred_fiat_currency;
  std::optional<Bytes> lock_marker;
  std::uint16_t key_scheme = kDefaultKeyScheme;  // 1 ML-DSA-44, 2 Ed25519 plus ML-DSA-44
  std::uint8_t threshold = kDefaultThreshold;
  std::optional<SavingsLock> savings_lock;
  std::uint64_t last_active_epoch = 0;
  std::uint32_t receive_policy = kDefaultReceivePolicy;  // 1 auto_accept, 2 offer_only, 3 invoice_only
  bool require_payment_reference = false;
  std::uint8_t matched_disposition = 0;  // 0 credit, 1 park
  std::optional<Bytes32> expected_reference;
  std::optional<Bytes32> match_sender_group;
  bool reference_exhausted = false;
  bool type_k_enabled = false;
  std::uint64_t type_k_delay_secs = 0;
  std::vector<AccountId> authorized_claim_agents;
  u128 qv_days_accum = 0;
  std::uint64_t qv_days_last_update = 0;
  std::vector<TitheSplit> tithe_splits;
  std::optional<AccountId> deadman_principal;
  std::optional<std::uint64_t> deadman_period_secs;
  std::optional<std::uint64_t> deadman_cure_window_secs;
  std::uint64_t last_active_secs = 0;
  // Absent and present-zero are different values.
  std::optional<u128> xqv_amount;
  TESMIR_FIELDS(Account, account_id, balance, auth_policy, nonce, post_recovery_restriction, account_version,
                created_at, display_name_hash, incoming_locks_count, outgoing_locks_count,
                total_locked_incoming_velkins, total_locked_outgoing_velkins, preferred_fiat_currency, lock_marker,
                key_scheme, threshold, savings_lock, last_active_epoch, receive_policy, require_payment_reference,
                matched_disposition, expected_reference, match_sender_group, reference_exhausted, type_k_enabled,
                type_k_delay_secs, authorized_claim_agents, qv_days_accum, qv_days_last_update, tithe_splits,
                deadman_principal, deadman_period_secs, deadman_cure_window_secs, last_active_secs, xqv_amount)
};

// The stored value, allocated once at its exact length.
Bytes encode_account(const Account& a);
// Bytes after the last field are ignored.
CodecResult<Account> decode_account(std::span<const std::uint8_t> value);

// Appends a policy's encoding: the same bytes in an account and in a ChangeAccountAuthority.
void encode_auth_policy(const AuthPolicy& policy, Bytes& out);
// Appends 0 for absent, or 1, the u64 byte length and the bytes.
void codec_write_option_string(const std::optional<std::string>& s, Bytes& out);

}  // namespace tesmir::records

// Compiled once, in account.cpp.
TESMIR_WIRE_EXTERN(::tesmir::records::Account)

#pragma once
// The time-lock record of the lock reads. The members after `lock_marker` that belong to a
// claim or to a bound anchor are left out of the written object when the lock has none;
// every other absent member is written as null.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "core/json/hex_text.hpp"
#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::records {
struct TimeLockContract;
}
namespace tesmir::state {
class StateDb;
}

namespace tesmir::rpc {

struct RpcTimeLock {
  json::Hex32 lock_id;
  AccountId sender;
  AccountId recipient_account_id;
  u128 amount_velkins = 0;
  u128 amount_qv = 0;
  std::int64_t unlock_at = 0;
  std::int64_t created_at = 0;
  std::string status;
  std::optional<std::string> memo;
  std::optional<std::vector<std::string>> tags;
  bool private_ = false;
  std::uint16_t lock_version = 0;
  std::optional<json::Hex32> claim_secret_hash;
  std::optional<json::HexBytes> lock_marker;
  std::optional<std::string> claim_secret;
  std::optional<std::uint8_t> swap_lock_version;
  std::optional<std::string> claim_secret_status;
  std::optional<json::Hex32> claim_tx_id;
  std::optional<std::uint32_t> cancellation_window_secs;
  std::optional<json::Hex32> email_recipient_hash;
  std::optional<std::uint64_t> claim_window_secs;
  std::optional<std::string> unclaimed_action;
  std::optional<std::string> lock_type;
  std::optional<std::string> lock_metadata;
  std::optional<std::string> convert_to;  // never set: always written as null
  std::optional<std::string> anchor_promise_id;
  std::optional<std::string> anchor_exit_rules;
  std::optional<std::uint64_t> anchor_refund_at;
  std::optional<std::string> anchor_refund_to;  // Base58 text
  TESMIR_FIELDS(RpcTimeLock, lock_id, sender, recipient_account_id, amount_velkins, amount_qv, unlock_at, created_at,
                status, memo, tags, private_, lock_version, claim_secret_hash, lock_marker, claim_secret,
                swap_lock_version, claim_secret_status, claim_tx_id, cancellation_window_secs, email_recipient_hash,
                claim_window_secs, unclaimed_action, lock_type, lock_metadata, convert_to, anchor_promise_id,
                anchor_exit_rules, anchor_refund_at, anchor_refund_to)
  TESMIR_JSON_RENAMES("private_=private")
  TESMIR_JSON_QUOTED(amount_velkins, amount_qv)
  TESMIR_JSON_OMIT_ABSENT(claim_secret, swap_lock_version, claim_secret_status, claim_tx_id, anchor_promise_id,
                          anchor_exit_rules, anchor_refund_at, anchor_refund_to)

  // The record of a stored contract, with the bound anchor the lock backs when the store
  // shows one: an anchor row that is absent, not text or makes no exit view leaves the four
  // anchor members out, and a store that cannot read it is its error. The swap and claim
  // members are the annotations'.
  static Result<RpcTimeLock> from_contract(const state::StateDb& db, const records::TimeLockContract& lock);
};

// The members the contract gives by itself, without the anchor lookup (from_contract's
// first step).
RpcTimeLock time_lock_members(const records::TimeLockContract& lock);

// Whether the record's marker is a hash lock's (33 bytes beginning 0xC6).
bool is_hash_locked(const RpcTimeLock& lock);

// Sets `swap_lock_version` on every hash-locked record, in list order: 1 without a
// "swap_rule:v2:" row, 2 for the one-byte row 2. Any other row, or a failed read, ends the
// pass with its error (the records are then not to be answered).
Result<void> annotate_swap_lock_versions(const state::StateDb& db, std::vector<RpcTimeLock>& locks);
// Sets the claim members of every Claimed hash-locked record, in list order, from the claim
// transaction recorded under "lock_claim_tx:v1:": its first secret-claim action whose
// preimage hashes to the marker's hash. No recorded claim is "not_recorded"; a record that
// cannot be followed to its preimage ends the pass with a storage error naming the lock.
Result<void> annotate_claim_secrets(const state::StateDb& db, std::vector<RpcTimeLock>& locks);
// Both passes, the claim pass only after the swap pass succeeded.
Result<void> annotate_time_locks(const state::StateDb& db, std::vector<RpcTimeLock>& locks);

// Stable orders: earliest `unlock_at` first; newest `created_at` first.
void sort_rpc_time_locks(std::vector<RpcTimeLock>& locks);
void sort_rpc_time_locks_newest_first(std::vector<RpcTimeLock>& locks);

// The name of a time-lock status alone, without the values it carries ("Claimed").
std::string time_lock_status_name(const records::TimeLockContract& lock);

}  // namespace tesmir::rpc

TESMIR_JSON_EXTERN(::tesmir::rpc::RpcTimeLock)

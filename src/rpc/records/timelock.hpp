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
#include "core/types.hpp"

namespace tesmir::records {
struct TimeLockContract;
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
  std::optional<AccountId> anchor_refund_to;
  TESMIR_FIELDS(RpcTimeLock, lock_id, sender, recipient_account_id, amount_velkins, amount_qv, unlock_at, created_at,
                status, memo, tags, private_, lock_version, claim_secret_hash, lock_marker, claim_secret,
                swap_lock_version, claim_secret_status, claim_tx_id, cancellation_window_secs, email_recipient_hash,
                claim_window_secs, unclaimed_action, lock_type, lock_metadata, convert_to, anchor_promise_id,
                anchor_exit_rules, anchor_refund_at, anchor_refund_to)
  TESMIR_JSON_RENAMES("private_=private")
  TESMIR_JSON_QUOTED(amount_velkins, amount_qv)
  TESMIR_JSON_OMIT_ABSENT(claim_secret, swap_lock_version, claim_secret_status, claim_tx_id, anchor_promise_id,
                          anchor_exit_rules, anchor_refund_at, anchor_refund_to)

  // The members a stored contract gives by itself; the claim, swap and anchor members are
  // filled by the reads that look them up.
  static RpcTimeLock from_contract(const records::TimeLockContract& lock);
};

// The name of a time-lock status alone, without the values it carries ("Claimed").
std::string time_lock_status_name(const records::TimeLockContract& lock);

}  // namespace tesmir::rpc

TESMIR_JSON_EXTERN(::tesmir::rpc::RpcTimeLock)

#pragma once
// A reward attributed to a payee and waiting to be claimed, kept in `pending_rewards` under
// payee ‖ reward id (so a payee's entries are one prefix, in reward-id order). A hand-laid
// 122-byte layout: version byte, little-endian amount, big-endian timestamp, one-byte source.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::records {

enum class RewardSource : std::uint8_t { Storage = 1, NodeRewards = 2, Verifier = 3, Other = 255 };

// The name RPC answers write ("storage", "node_rewards", "verifier", "other").
std::string_view reward_source_name(RewardSource s);
// The source of a stored code byte; every other byte is unknown.
std::optional<RewardSource> reward_source_from_byte(std::uint8_t b);

struct PendingReward {
  static constexpr std::uint8_t kVersion = 1;
  static constexpr std::size_t kSize = 122;

  Balance amount_velkins = 0;
  AccountId payee{};
  AccountId attributed_by{};
  Timestamp attributed_at = 0;
  RewardSource source = RewardSource::Storage;
  Bytes32 reward_id{};

  Bytes encode() const;
  // Bytes after the 122nd are ignored. Refusals are TesmirError::Other with the bare text.
  static Result<PendingReward> decode(std::span<const std::uint8_t> value);
  // payee ‖ reward_id
  Bytes key() const;

  // The end of the claim window: 30 days after attribution, or for node rewards the later of
  // 365 days after attribution and 365 days after the node's last heartbeat (when known).
  // Each sum saturates at the largest timestamp.
  static constexpr Timestamp kClaimWindowSecs = 2'592'000;
  static constexpr Timestamp kNodeClaimWindowSecs = 31'536'000;
  Timestamp claim_deadline(std::optional<Timestamp> last_heartbeat) const;

  friend bool operator==(const PendingReward&, const PendingReward&) = default;
};

}  // namespace tesmir::records

#include "state/records/node_rewards/pending_reward.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/error.hpp"

namespace tesmir::records {
namespace {

constexpr std::array<std::pair<RewardSource, std::string_view>, 4> kSources{{
    {RewardSource::Storage, "storage"},
    {RewardSource::NodeRewards, "node_rewards"},
    {RewardSource::Verifier, "verifier"},
    {RewardSource::Other, "other"},
}};

constexpr std::size_t kAmountAt = 1, kPayeeAt = 17, kAttributedByAt = 49, kAttributedAtAt = 81, kSourceAt = 89,
                      kRewardIdAt = 90;

}  // namespace

std::string_view reward_source_name(RewardSource s) {
  for (const auto& [src, name] : kSources)
    if (src == s) return name;
  return {};
}

std::optional<RewardSource> reward_source_from_byte(std::uint8_t b) {
  for (const auto& [src, name] : kSources)
    if (static_cast<std::uint8_t>(src) == b) return src;
  return std::nullopt;
}

Bytes PendingReward::encode() const {
  Bytes out(kSize, 0);
  std::uint8_t* p = out.data();
  p[0] = kVersion;
  for (std::size_t i = 0; i < 16; ++i) p[kAmountAt + i] = static_cast<std::uint8_t>(amount_velkins >> (8 * i));
  std::memcpy(p + kPayeeAt, payee.bytes.data(), 32);
  std::memcpy(p + kAttributedByAt, attributed_by.bytes.data(), 32);
  const auto t = static_cast<std::uint64_t>(attributed_at);
  for (std::size_t i = 0; i < 8; ++i) p[kAttributedAtAt + i] = static_cast<std::uint8_t>(t >> (8 * (7 - i)));
  p[kSourceAt] = static_cast<std::uint8_t>(source);
  std::memcpy(p + kRewardIdAt, reward_id.data(), 32);
  return out;
}

Result<PendingReward> PendingReward::decode(std::span<const std::uint8_t> value) {
  // The length comes first, so a short value reports its length whatever its first byte.
  if (value.size() < kSize)
    return std::unexpected(TesmirError::Other(fmt::format("PendingReward: need {} bytes, got {}", kSize, value.size())));
  const std::uint8_t* p = value.data();
  if (p[0] != kVersion) return std::unexpected(TesmirError::Other(fmt::format("PendingReward: bad version {}", p[0])));
  const auto source = reward_source_from_byte(p[kSourceAt]);
  if (!source)
    return std::unexpected(TesmirError::Other(fmt::format("PendingReward: unknown source byte {}", p[kSourceAt])));
  PendingReward r;
  for (std::size_t i = 0; i < 16; ++i) r.amount_velkins |= static_cast<u128>(p[kAmountAt + i]) << (8 * i);
  std::memcpy(r.payee.bytes.data(), p + kPayeeAt, 32);
  std::memcpy(r.attributed_by.bytes.data(), p + kAttributedByAt, 32);
  std::uint64_t t = 0;
  for (std::size_t i = 0; i < 8; ++i) t = (t << 8) | p[kAttributedAtAt + i];
  r.attributed_at = static_cast<Timestamp>(t);
  r.source = *source;
  std::memcpy(r.reward_id.data(), p + kRewardIdAt, 32);
  return r;
}

Timestamp PendingReward::claim_deadline(std::optional<Timestamp> last_heartbeat) const {
  auto plus = [](Timestamp t, Timestamp d) {
    Timestamp r;
    return __builtin_add_overflow(t, d, &r) ? std::numeric_limits<Timestamp>::max() : r;
  };
  if (source != RewardSource::NodeRewards) return plus(attributed_at, kClaimWindowSecs);
  const Timestamp own = plus(attributed_at, kNodeClaimWindowSecs);
  return last_heartbeat ? std::max(own, plus(*last_heartbeat, kNodeClaimWindowSecs)) : own;
}

Bytes PendingReward::key() const {
  Bytes k(payee.bytes.begin(), payee.bytes.end());
  k.insert(k.end(), reward_id.begin(), reward_id.end());
  return k;
}

}  // namespace tesmir::records

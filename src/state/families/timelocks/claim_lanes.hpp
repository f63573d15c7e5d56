#pragma once
// The value lanes of the claim ceremony. A claim's lane is fixed when it opens, from the
// lock's value in US cents at the oracle price; the lane sets the least bond an agent must
// post and how long the reveal and challenge windows run. A value the node cannot price (no
// snapshot, or a product past 64 bits) falls in the dearest lane, so an unpriced or huge
// lock can never be claimed on a cheap bond.
#include <array>
#include <cstdint>
#include <optional>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/records/timelocks/claim_state.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::engine {

struct LaneThresholds {
  std::uint64_t trivial_max_usd_cents = 100'000;
  std::uint64_t standard_max_usd_cents = 5'000'000;
  Balance trivial_bond_velkins = 10'000'000;
  Balance standard_bond_velkins = 100'000'000;
  Balance elevated_bond_velkins = 500'000'000;
  // Trivial, Standard, Elevated.
  std::array<std::int64_t, 3> reveal_window_secs{604'800, 1'209'600, 2'592'000};
  std::array<std::int64_t, 3> challenge_window_secs{604'800, 1'209'600, 1'814'400};

  records::ClaimLane lane_of(std::uint64_t value_cents) const;
  Balance bond(records::ClaimLane lane) const;
  std::int64_t reveal_window(records::ClaimLane lane) const;
  // The lane's challenge window, scaled by the lock's basis points when it names them
  // (the product saturating in 64 signed bits).
  std::int64_t challenge_window(records::ClaimLane lane, std::optional<std::uint32_t> window_bps) const;
};

// The three bonds are governed ("claim_trivial_bond_velkins", "claim_standard_bond_velkins",
// "claim_elevated_bond_velkins"); an absent or unreadable setting keeps its default, a store
// failure is an error.
Result<LaneThresholds> effective_lane_thresholds(const state::StateDb& db);

// ⌊amount ÷ 1,000,000⌋ × price in cents, saturating at the largest u64; no price is the
// largest u64.
std::uint64_t claim_value_cents(Balance amount, std::optional<std::uint64_t> price_cents);

}  // namespace tesmir::engine

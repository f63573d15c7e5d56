#pragma once
// What a handler and a sweep read of their engine: the chain's sealed anti-DoS figures, read
// once from the committed meta at start-up, and the test switches the node never sets. Plain
// values and nothing else: no store, no latch, no cache, so that a verb handed these can read
// a figure and do nothing more (the engine's store readers, its latches and what families keep
// on it are not reachable from here, and the engine that holds these cannot be cast back to).
#include <array>
#include <cstdint>
#include <vector>

#include "core/wire.hpp"

namespace tesmir::engine {

inline constexpr std::uint8_t POW_MIN_DIFFICULTY = 16;
inline constexpr std::uint8_t POW_MAX_DIFFICULTY = 32;

struct EngineFigures {
  std::vector<std::uint64_t> balance_tier_thresholds{1'000'000, 100'000'000, 10'000'000'000};
  std::uint64_t tx_rate_limit_per_window = 10;
  std::uint64_t secondary_rate_limit = 100;
  std::uint64_t max_group_members = 16;
  std::uint32_t pow_in_lieu_multiplier_k = 10;
  std::uint32_t account_creation_work_multiple = 4;
  std::array<std::uint8_t, 16> reserved_area{};
  bool reserved_flag_a = false;
  bool reserved_flag_b = false;
  // Test switches the node never sets: admission's difficulty 0, the frame's allowlist skip.
  bool skip_pow_requirement = false;
  bool skip_core_allowlist = false;
  bool start_flag = false;
  std::uint8_t pow_difficulty_floor = POW_MIN_DIFFICULTY;
  std::uint8_t pow_difficulty_ceiling = POW_MAX_DIFFICULTY;
  std::uint8_t pow_max_step_per_epoch = 2;

  // A test switch the node never sets: the sweeps of pending offers, relic offers and Type-K
  // setting changes walk their whole trees instead of their due indexes, and the Commons
  // sweep runs its reference pass over every authority record (the reference the indexes are
  // checked against).
  bool sweep_full_walks = false;
  // A test switch the node never sets: the namespace registry's readers read, parse and
  // validate both stored lists on every call instead of using the decoding the store keeps
  // for their bytes (the reference that decoding is checked against).
  bool literal_namespace_registry = false;
  // A test switch the node never sets: the node-reward payout selects the day's active set by
  // examining every enrolled operator on every call instead of keeping the day's selection
  // (the reference the kept selection is checked against).
  bool literal_node_reward_selection = false;
  // A test switch the node never sets: the faucet verbs decode the stored faucet map, change
  // it and encode it whole on every write instead of changing one faucet of the kept copy
  // (the reference the kept copy's bytes are checked against).
  bool literal_faucet_map = false;
  // A test switch the node never sets: a due record the lock, conditional and relic sweeps
  // cannot settle until other state is written stays due and is retried by every transaction,
  // instead of being parked until that state is written (the reference parking is checked
  // against). Full walks never park either.
  bool sweep_retry_blocked = false;
  bool park_blocked_records() const { return !sweep_full_walks && !sweep_retry_blocked; }

  // Every field, so that what a read may be handed can be checked through them.
  TESMIR_FIELDS(EngineFigures, balance_tier_thresholds, tx_rate_limit_per_window, secondary_rate_limit,
                max_group_members, pow_in_lieu_multiplier_k, account_creation_work_multiple, reserved_area,
                reserved_flag_a, reserved_flag_b, skip_pow_requirement, skip_core_allowlist, start_flag,
                pow_difficulty_floor, pow_difficulty_ceiling, pow_max_step_per_epoch, sweep_full_walks,
                literal_namespace_registry, literal_node_reward_selection, literal_faucet_map, sweep_retry_blocked)
};

}  // namespace tesmir::engine

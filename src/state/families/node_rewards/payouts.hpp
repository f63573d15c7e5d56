#pragma once
// The daily payout of the node-rewards pool to the active set: the enrolled operators that
// were recently active and proved service for the day, each paid in proportion to its bond
// under an optional per-operator cap, the dust going one velkin at a time to the largest
// remainders. What is not paid stays in the pool. A day pays once, on either road: the sweep
// before the first transaction that finds it unpaid, or an operator's DistributeToActiveSet.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::engine {

struct EngineFigures;
class FamilyMemos;
class SweepHandle;
template <class T>
class Memo;

inline constexpr u128 kNodeRewardsResidueCap = 1'000'000'000'000'000ull;  // 10^15 velkins

struct ShareEntry {
  AccountId recipient;
  u128 amount = 0;
  friend bool operator==(const ShareEntry&, const ShareEntry&) = default;
};

// The slice of a pool of `pool` velkins one day pays.
u128 node_reward_period_amount(u128 pool);

Result<bool> node_reward_service_eligible(const state::StateDb& db, const AccountId& op, std::uint64_t epoch);
Result<u128> node_reward_bond_weight(const state::StateDb& db, const AccountId& op);
// The enrolled operators that qualify for `epoch`, in key order.
Result<std::vector<AccountId>> select_node_reward_active_set(const state::StateDb& db, std::uint64_t epoch);
// The day's selection as this family keeps it on an engine between transactions (FamilyMemos),
// or none when the engine's literal switch is set.
// What it keeps: the day's selection, brought up to date from the rows the engine's store
// reports changed (its type is the family's own, payouts.cpp).
struct NodeRewardDay;
struct NodeRewardMemos {
  using tesmir_family_memo = NodeRewardMemos;
  std::shared_ptr<NodeRewardDay> day;
};
Memo<NodeRewardMemos> node_reward_day_memo(const EngineFigures& figures, FamilyMemos& memos);
// The same selection as `memo` keeps it, over the store the caller reads (the walk above on
// every call when nothing is kept).
Result<std::vector<AccountId>> node_reward_active_set(const state::StateDb& db, Memo<NodeRewardMemos> memo,
                                                      std::uint64_t epoch);
// The entries paid a non-zero amount, in active-set order, and their total.
Result<std::pair<std::vector<ShareEntry>, u128>> compute_node_reward_shares(const state::StateDb& db, u128 period,
                                                                             const std::vector<AccountId>& active);

// The sweep's road: pays `epoch` when it is unpaid and someone qualifies. Every refusal comes
// before the first write; `wrote` says whether a failure came after it (the sweep's row then
// fails the transaction, where it drops every earlier refusal).
Result<bool> distribute_node_rewards(const SweepHandle& s, std::uint64_t epoch, bool* wrote = nullptr);

}  // namespace tesmir::engine
